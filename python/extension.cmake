# The CPython extension `_zuvlang` (stable ABI, limited API 3.10), installed
# into the `zuvlang` package directory of the wheel.

find_package(Python 3.10 REQUIRED COMPONENTS Interpreter Development.SABIModule)

Python_add_library(_zuvlang MODULE USE_SABI 3.10 WITH_SOABI
  python/src/lib.cpp
  python/src/functions.cpp
  python/src/core_run.cpp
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
target_link_libraries(_zuvlang PRIVATE zuvcore)
install(TARGETS _zuvlang LIBRARY DESTINATION zuvlang)

# Outside a wheel build the package is laid out in the build tree, so the
# Python tests can run against this very build (PYTHONPATH=<build>/python).
if(NOT SKBUILD)
  set(ZUV_PACKAGE_DIR ${CMAKE_BINARY_DIR}/python/zuvlang)
  set_target_properties(_zuvlang PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ZUV_PACKAGE_DIR})
  file(GLOB ZUV_PACKAGE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/zuvlang/*)
  foreach(file IN LISTS ZUV_PACKAGE_FILES)
    get_filename_component(name ${file} NAME)
    configure_file(${file} ${ZUV_PACKAGE_DIR}/${name} COPYONLY)
  endforeach()
endif()

if(ZUV_TESTS)
  include(${PROJECT_SOURCE_DIR}/python/tests/native.cmake)
endif()
