# Checks that the faster paths of the compile keep their results: the
# lexer's and the JSON writer's scans and the scope's name index.
zuv_test(fast_paths SOURCES perf/test_fast_paths.cpp DEPS scope lexer platform_json)
