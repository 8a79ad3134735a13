# One small static library per concept folder of a component, named
# <prefix>_<folder>, with the folder's tests/*.cpp as <test prefix>_<folder>_tests.
# ASIO picks the heavy precompiled header; BASE_LIBS are public libraries
# every part of the component takes; a folder without sources becomes an
# interface library (headers only).
function(brackmoor_part prefix test_prefix name)
  cmake_parse_arguments(ARG "ASIO" "" "BASE_LIBS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  list(PREPEND ARG_PUBLIC_LIBS ${ARG_BASE_LIBS})
  set(pch LIGHT)
  if(ARG_ASIO)
    set(pch "")
  endif()
  set(target ${prefix}_${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    # A header-only part still takes its place in the link order.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_LIBS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  brackmoor_use_pch(${target} ${pch})
  if(BRACKMOOR_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/tests/*.cpp)
    if(tests)
      brackmoor_add_gtest(${test_prefix}_${name}_tests ${pch} SOURCES ${tests} LIBS ${target})
    endif()
  endif()
endfunction()
