# One GoogleTest executable per test file.
#
#   zuv_test(NAME SOURCES file.cpp... DEPS comp...)
#
# builds `test_NAME` from core/tests/ and links the named components.

# The tests' own code is compiled for a quick build; the code under test
# keeps the build's flags. The test code needs only line tables (for the
# sanitizers' and debuggers' reports), and the sanitized build compiles it
# unoptimised: instrumenting the large table-driven test functions at -O1
# costs several times their compile at -O0, and finds nothing more. The
# normal build keeps -O1 there, so -Werror still sees the warnings that
# need the optimiser's flow analysis.
if(ZUV_SANITIZE)
  set(ZUV_TEST_CODE_FLAGS -O0 -g1)
else()
  set(ZUV_TEST_CODE_FLAGS -O1 -g1)
endif()

# Marks `sources` as test code (see above).
function(zuv_test_code)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${ZUV_TEST_CODE_FLAGS}")
endfunction()

function(zuv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  list(TRANSFORM T_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/core/tests/)
  zuv_test_code(${T_SOURCES})
  add_executable(test_${name} ${T_SOURCES})
  target_compile_options(test_${name} PRIVATE ${ZUV_WARNINGS})
  list(TRANSFORM T_DEPS PREPEND zuv_)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/core/tests)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60)
endfunction()

