# One GoogleTest executable per test file.
#
#   zuv_test(NAME SOURCES file.cpp... DEPS comp...)
#
# builds `test_NAME` from core/tests/ and links the named components.

function(zuv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  list(TRANSFORM T_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/core/tests/)
  add_executable(test_${name} ${T_SOURCES})
  target_compile_options(test_${name} PRIVATE ${ZUV_WARNINGS})
  list(TRANSFORM T_DEPS PREPEND zuv_)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/core/tests)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60)
endfunction()

