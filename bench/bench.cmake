# Google Benchmark programs (configure with -DZUV_BENCH=ON).
#
#   bench_render   rendering time per byte of a 1 MB and a 10 MB template,
#                  with and without source-map recording

add_executable(bench_render ${PROJECT_SOURCE_DIR}/bench/bench_render.cpp)
target_compile_options(bench_render PRIVATE ${ZUV_WARNINGS})
target_link_libraries(bench_render PRIVATE zuv_evaluator zuv_parser zuv_lexer
  benchmark::benchmark benchmark::benchmark_main)

#   bench_compile  whole compile (compile_source + to_canonical_json) of
#                  plain Markdown and of the medium prompt; `--peak plain`
#                  prints the peak memory of one 10 MB compile

add_executable(bench_compile ${PROJECT_SOURCE_DIR}/bench/bench_compile.cpp)
target_compile_options(bench_compile PRIVATE ${ZUV_WARNINGS})
target_compile_definitions(bench_compile PRIVATE
  ZUV_BENCH_TEMPLATES="${PROJECT_SOURCE_DIR}/bench/templates")
target_link_libraries(bench_compile PRIVATE zuv_lib benchmark::benchmark)
