# One static library per component of the core. A component names the
# components it calls (DEPS) and any outside libraries (LIBS); data flows one
# way, so the DEPS lists form the pipeline's order.
#
#   zuv_component(NAME SOURCES file.cpp... [DEPS comp...] [LIBS target...])
#
# The target is `zuv_NAME`; every component is also linked into `zuvcore`.

add_library(zuvcore INTERFACE)

function(zuv_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  list(TRANSFORM C_DEPS PREPEND zuv_)
  if(NOT C_SOURCES)  # header-only
    add_library(zuv_${name} INTERFACE)
    target_include_directories(zuv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/core/src)
    target_link_libraries(zuv_${name} INTERFACE ${C_DEPS} ${C_LIBS})
  else()
    list(TRANSFORM C_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/core/src/)
    add_library(zuv_${name} STATIC ${C_SOURCES})
    target_include_directories(zuv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/core/src)
    target_compile_options(zuv_${name} PRIVATE ${ZUV_WARNINGS})
    target_link_libraries(zuv_${name} PUBLIC ${C_DEPS} ${C_LIBS})
    if(TARGET zuv_pgo_training)  # compiled with the training run's profile
      add_dependencies(zuv_${name} zuv_pgo_training)
    endif()
  endif()
  target_link_libraries(zuvcore INTERFACE zuv_${name})
endfunction()

# Each area of the core keeps its components and their tests in a fragment of
# its own under core/cmake/, included here in name order.
file(GLOB ZUV_FRAGMENTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/core/cmake/*.cmake)
list(SORT ZUV_FRAGMENTS)
foreach(fragment IN LISTS ZUV_FRAGMENTS)
  include(${fragment})
endforeach()
