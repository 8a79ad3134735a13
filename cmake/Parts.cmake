# A component's place in the layering, the first line of its CMakeLists.txt:
# its name (its folder's) and the components its libraries may use, each one
# declared before it. scripts/check_layering.py reads these lines and holds
# every include and link to them.
function(brackmoor_component name)
  cmake_parse_arguments(ARG "" "" "USES" ${ARGN})
  cmake_path(GET CMAKE_CURRENT_SOURCE_DIR FILENAME folder)
  if(NOT name STREQUAL folder)
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR} declares the component ${name}: a component is named by its folder")
  endif()
  get_property(declared GLOBAL PROPERTY BRACKMOOR_COMPONENTS)
  foreach(used IN LISTS ARG_USES)
    if(NOT used IN_LIST declared)
      message(FATAL_ERROR "${name} uses ${used}, which is no component declared before it")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY BRACKMOOR_COMPONENTS ${name})
endfunction()

# One small static library per concept folder of a component, named
# <prefix>_<folder>, with the folder's tests/*.cpp as <test prefix>_<folder>_tests.
# Test doubles and fixtures that several test files share live in
# tests/support/ (header and .cpp side by side) and are compiled once, as
# <prefix>_<folder>_test_support; the folder's tests link it, and tests of
# other folders name it in their TEST_LIBS.
# ASIO picks the heavy precompiled header; TSAN puts the part's tests into
# the ThreadSanitizer run (below); BASE_LIBS are public libraries every part
# of the component takes; a folder without sources becomes an interface
# library (headers only).
function(brackmoor_part prefix test_prefix name)
  cmake_parse_arguments(ARG "ASIO;TSAN" "" "BASE_LIBS;PUBLIC_LIBS;PRIVATE_LIBS;TEST_LIBS" ${ARGN})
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
  brackmoor_batch_sources(${target})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  brackmoor_use_pch(${target} ${pch})
  if(BRACKMOOR_TESTS)
    file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/tests/support/*.cpp)
    if(support)
      add_library(${target}_test_support STATIC ${support})
      brackmoor_batch_sources(${target}_test_support)
      target_link_libraries(${target}_test_support PUBLIC ${target} GTest::gtest GTest::gmock)
      brackmoor_use_pch(${target}_test_support ${pch} TEST)
      brackmoor_test_code(${target}_test_support)
      list(PREPEND ARG_TEST_LIBS ${target}_test_support)
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/tests/*.cpp)
    if(tests)
      file(RELATIVE_PATH label ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${name})
      brackmoor_add_gtest(${test_prefix}_${name}_tests ${pch} LABEL ${label} SOURCES ${tests}
                          LIBS ${target} ${ARG_TEST_LIBS})
      if(ARG_TSAN)
        string(REPLACE "/" "-" label_target "tests-${label}")
        add_dependencies(tests-tsan ${label_target})
        set_property(TARGET tests-tsan APPEND PROPERTY BRACKMOOR_TSAN_LABELS ${label})
      endif()
    elseif(ARG_TSAN)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${name} is marked TSAN but has no tests")
    endif()
  endif()
endfunction()

# The ThreadSanitizer run of scripts/test: the tests of the parts marked TSAN
# on their own line, where many threads meet in one object (each marked line
# says where). tests-tsan builds them, and tsan-parts.txt in the build folder
# lists their ctest labels, one a line.
if(BRACKMOOR_TESTS)
  add_custom_target(tests-tsan)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tsan-parts.txt
       CONTENT "$<JOIN:$<TARGET_PROPERTY:tests-tsan,BRACKMOOR_TSAN_LABELS>,\n>\n")
endif()
