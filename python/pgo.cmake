# Profile-guided optimisation of the extension (ZUV_PGO, on for wheel builds).
#
# A first build of the extension, in <build>/pgo-training, is instrumented
# and runs bench/pgo_train.py; the real build is then compiled with the
# profile that run wrote. The component libraries and the extension wait for
# the training target (components.cmake, extension.cmake).
# The profile names each object file by its path inside its build tree
# (-fprofile-prefix-path), and the two trees lay their objects out alike.
#
# Included before the components are defined: the flags apply to every
# target made after this point.

option(ZUV_PGO "Compile the extension with a profile of a training run (GCC, no sanitizers)" OFF)
set(ZUV_PGO_GENERATE "" CACHE PATH
    "Instrument the build, writing its profile into this directory (the training build)")

if(ZUV_PGO_GENERATE)
  # The training build is thrown away after its run, so it needs no debug
  # information (a third of its compile time); GCC generates the same code
  # with and without it, so the profile still matches the real build.
  add_compile_options(-fprofile-generate=${ZUV_PGO_GENERATE}
                      -fprofile-prefix-path=${CMAKE_BINARY_DIR}
                      -g0)
  add_link_options(-fprofile-generate=${ZUV_PGO_GENERATE})
elseif(ZUV_PGO)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR ZUV_SANITIZE)
    message(STATUS "ZUV_PGO needs GCC and no sanitizers: building without a profile")
  else()
    include(ExternalProject)
    if(POLICY CMP0225)
      cmake_policy(SET CMP0225 NEW)  # the training tree installs nothing anyway
    endif()
    find_package(Python 3.10 REQUIRED COMPONENTS Interpreter)
    set(ZUV_PGO_PROFILE ${CMAKE_BINARY_DIR}/pgo-profile)
    set(ZUV_PGO_TREE ${CMAKE_BINARY_DIR}/pgo-training)
    # The training tree must compile the same code as this one: the same
    # flags, those of the build type included, and the same options.
    string(TOUPPER "${CMAKE_BUILD_TYPE}" ZUV_PGO_CONFIG)
    set(ZUV_PGO_FORWARDED)
    foreach(option IN ITEMS ZUV_PRIVATE_HEAP)
      if(DEFINED ${option})
        list(APPEND ZUV_PGO_FORWARDED -D${option}=${${option}})
      endif()
    endforeach()
    ExternalProject_Add(zuv_pgo_training
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${ZUV_PGO_TREE}
      CMAKE_ARGS
        -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
        -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
        -DPython_EXECUTABLE=${Python_EXECUTABLE}
        -DZUV_TESTS=OFF
        -DZUV_BENCH=OFF
        -DZUV_PYTHON=ON
        -DZUV_PGO=OFF
        -DZUV_PGO_GENERATE=${ZUV_PGO_PROFILE}
        ${ZUV_PGO_FORWARDED}
      CMAKE_CACHE_ARGS -DCMAKE_CXX_FLAGS:STRING=${CMAKE_CXX_FLAGS}
        -DCMAKE_CXX_FLAGS_${ZUV_PGO_CONFIG}:STRING=${CMAKE_CXX_FLAGS_${ZUV_PGO_CONFIG}}
      BUILD_COMMAND ${CMAKE_COMMAND} --build ${ZUV_PGO_TREE} --target _zuvlang
      # A fresh profile each time: counts of an older build would not match.
      INSTALL_COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZUV_PGO_PROFILE}
        COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/bench/pgo_train.py ${ZUV_PGO_TREE}/python
      BUILD_ALWAYS ON
      USES_TERMINAL_BUILD ON)
    # Paths the training never took are optimised as usual rather than as
    # never run; a function the training never reached is no warning, and
    # one whose profile does not match its code is compiled without it.
    add_compile_options(-fprofile-use=${ZUV_PGO_PROFILE}
                        -fprofile-prefix-path=${CMAKE_BINARY_DIR}
                        -fprofile-partial-training
                        -Wno-missing-profile
                        -Wno-error=coverage-mismatch)
  endif()
endif()

