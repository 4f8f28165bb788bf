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

# Every test file includes GoogleTest, whose header takes longer to parse
# than most test files take to compile. It is parsed once per build tree,
# into a header that every test target reuses; the host target compiles it
# with the test code's own flags (an executable, so -fPIE as theirs), and
# -Winvalid-pch makes a header the compiler cannot use an error rather than
# a silent return to parsing it in every file.
#
#   zuv_test_reuse_pch(target [source...])
#
# `source`s of the target that are not test code keep their own flags and
# go without the header.
function(zuv_test_reuse_pch target)
  if(NOT TARGET zuv_test_pch)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/zuv_test_pch.cpp CONTENT "")
    add_executable(zuv_test_pch ${CMAKE_BINARY_DIR}/zuv_test_pch.cpp)
    target_compile_options(zuv_test_pch PRIVATE ${ZUV_WARNINGS} -Winvalid-pch ${ZUV_TEST_CODE_FLAGS})
    target_link_libraries(zuv_test_pch PRIVATE GTest::gtest GTest::gtest_main)
    target_precompile_headers(zuv_test_pch PRIVATE <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM zuv_test_pch)
  target_compile_options(${target} PRIVATE -Winvalid-pch)
  if(ARGN)
    set_source_files_properties(${ARGN} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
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
  zuv_test_reuse_pch(test_${name})
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60)
endfunction()

