# GoogleTest suite of the binding's interpreter-free pieces (quoted forms,
# error positions, the unknown-rule warning). Needs the core components and
# GTest, not Python.
if(NOT TARGET test_binding_texts)
  add_executable(test_binding_texts
    ${PROJECT_SOURCE_DIR}/python/tests/native/test_text_forms.cpp
    ${PROJECT_SOURCE_DIR}/python/src/text_forms.cpp)
  zuv_test_code(${PROJECT_SOURCE_DIR}/python/tests/native/test_text_forms.cpp)
  target_compile_options(test_binding_texts PRIVATE ${ZUV_WARNINGS})
  target_include_directories(test_binding_texts PRIVATE ${PROJECT_SOURCE_DIR}/python/src)
  zuv_test_reuse_pch(test_binding_texts ${PROJECT_SOURCE_DIR}/python/src/text_forms.cpp)
  target_link_libraries(test_binding_texts PRIVATE
    zuv_display zuv_platform_unicode zuv_lint_diagnostic GTest::gtest GTest::gtest_main)
  gtest_discover_tests(test_binding_texts DISCOVERY_TIMEOUT 60)
endif()

# The lock-free steps of the module functions against the real core.
if(NOT TARGET test_binding_core_run)
  add_executable(test_binding_core_run
    ${PROJECT_SOURCE_DIR}/python/tests/native/test_core_run.cpp
    ${PROJECT_SOURCE_DIR}/python/src/core_run.cpp)
  zuv_test_code(${PROJECT_SOURCE_DIR}/python/tests/native/test_core_run.cpp)
  target_compile_options(test_binding_core_run PRIVATE ${ZUV_WARNINGS})
  target_include_directories(test_binding_core_run PRIVATE ${PROJECT_SOURCE_DIR}/python/src)
  zuv_test_reuse_pch(test_binding_core_run ${PROJECT_SOURCE_DIR}/python/src/core_run.cpp)
  target_link_libraries(test_binding_core_run PRIVATE zuv_lib zuv_lint GTest::gtest GTest::gtest_main)
  gtest_discover_tests(test_binding_core_run DISCOVERY_TIMEOUT 60)
endif()
