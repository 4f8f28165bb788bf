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
if(TARGET zuv_pgo_training)  # compiled with the training run's profile
  add_dependencies(_zuvlang zuv_pgo_training)
endif()
set_target_properties(_zuvlang PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(_zuvlang PRIVATE zuvcore)
# Only the init function is exported, so nothing of ours (or of the C++
# runtime inside) can bind to another module's symbols or theirs to ours.
target_link_options(_zuvlang PRIVATE
  "LINKER:--version-script=${PROJECT_SOURCE_DIR}/python/src/exports.map")
set_property(TARGET _zuvlang APPEND PROPERTY LINK_DEPENDS
  ${PROJECT_SOURCE_DIR}/python/src/exports.map)

# The C++ heap on mimalloc (see allocator.cpp), which needs the C++ runtime
# linked in so that no block can cross to the host's libstdc++. Sanitized
# builds keep the default heap: the sanitizer must see every block. Only
# mimalloc's header is needed here; the library is opened at run time.
option(ZUV_PRIVATE_HEAP "Serve the extension's C++ heap with mimalloc when installed" ON)
find_path(ZUV_MIMALLOC_INCLUDE mimalloc.h)
if(ZUV_PRIVATE_HEAP AND NOT ZUV_SANITIZE AND ZUV_MIMALLOC_INCLUDE)
  target_sources(_zuvlang PRIVATE python/src/allocator.cpp)
  target_include_directories(_zuvlang PRIVATE ${ZUV_MIMALLOC_INCLUDE})
  target_link_libraries(_zuvlang PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(_zuvlang PRIVATE ZUV_PRIVATE_HEAP=1)
  target_link_options(_zuvlang PRIVATE -static-libstdc++)
endif()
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
