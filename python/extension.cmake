# The CPython extension `_zuvlang` (stable ABI, limited API 3.10), installed
# into the `zuvlang` package directory of the wheel.

find_package(Python 3.10 REQUIRED COMPONENTS Interpreter Development.SABIModule)

Python_add_library(_zuvlang MODULE USE_SABI 3.10 WITH_SOABI
  python/src/lib.cpp
  python/src/functions.cpp
  python/src/binder.cpp
  python/src/errors.cpp
  python/src/options.cpp
  python/src/pyjson.cpp
  python/src/text_forms.cpp
  python/src/records.cpp
  python/src/compile_result.cpp
  python/src/lint_result.cpp
)
target_compile_options(_zuvlang PRIVATE ${ZUV_WARNINGS})
set_target_properties(_zuvlang PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
# Only the components the binding calls so far; `zuvcore` replaces this list
# once the core pipeline is complete.
target_link_libraries(_zuvlang PRIVATE
  zuv_error zuv_display zuv_value zuv_platform_json zuv_platform_unicode zuv_lint_diagnostic
  zuv_source_path)
install(TARGETS _zuvlang LIBRARY DESTINATION zuvlang)

if(ZUV_TESTS)
  include(${PROJECT_SOURCE_DIR}/python/tests/native.cmake)
endif()
