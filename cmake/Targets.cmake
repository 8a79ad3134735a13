# How our targets are compiled: shared precompiled headers, test programs
# batched into unity files, and ctest labels per component folder.

# Heavy Boost and GoogleTest headers are precompiled once per build into four
# headers that every target reuses. Targets that use Asio take the full ones;
# the others the light ones, because Asio's headers refer to definitions
# compiled only into the async part.
set(brackmoor_pch_holder "${CMAKE_BINARY_DIR}/pch/holder.cpp")
file(CONFIGURE OUTPUT "${brackmoor_pch_holder}" CONTENT "// Compiles a shared precompiled header.\n")
function(brackmoor_pch_target kind header)
  set(target brackmoor_pch_${kind})
  add_library(${target} OBJECT "${brackmoor_pch_holder}")
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE Boost::headers ${ARGN})
  # Named by include path, so the generated header reads the same in every
  # clone and the compiler cache can share it.
  target_precompile_headers(${target} PRIVATE <${header}>)
endfunction()
brackmoor_pch_target(light common/pch_light.h)
brackmoor_pch_target(asio common/pch.h)
if(BRACKMOOR_TESTS)
  brackmoor_pch_target(test_light common/pch_test_light.h GTest::gtest)
  brackmoor_pch_target(test_asio common/pch_test.h GTest::gtest)
endif()

# brackmoor_use_pch(target [LIGHT] [TEST])
function(brackmoor_use_pch target)
  cmake_parse_arguments(ARG "LIGHT;TEST" "" "" ${ARGN})
  set(kind asio)
  if(ARG_LIGHT)
    set(kind light)
  endif()
  if(ARG_TEST)
    set(kind test_${kind})
  endif()
  set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM brackmoor_pch_${kind})
endfunction()

# Test files are compiled in batches, each batch one translation unit that
# includes its files by path from the source folder: the headers and the
# templates they instantiate are compiled once per batch instead of once
# per file. BRACKMOOR_UNITY_BATCH=1 compiles every file alone.
set(BRACKMOOR_UNITY_BATCH 8 CACHE STRING "Test files compiled together in one translation unit")
# Files that cannot share a translation unit with others, by path from the
# source folder.
set(BRACKMOOR_NO_UNITY "" CACHE INTERNAL "")

function(brackmoor_unity_sources out target)
  set(batched "")
  set(alone "")
  foreach(source ${ARGN})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
    if(relative IN_LIST BRACKMOOR_NO_UNITY OR BRACKMOOR_UNITY_BATCH LESS_EQUAL 1)
      list(APPEND alone ${source})
    else()
      list(APPEND batched ${relative})
    endif()
  endforeach()
  set(result ${alone})
  list(LENGTH batched count)
  set(index 0)
  while(count GREATER 0)
    set(content "// Compiles several test files as one translation unit.\n")
    set(taken 0)
    while(taken LESS BRACKMOOR_UNITY_BATCH AND count GREATER 0)
      list(POP_FRONT batched relative)
      string(APPEND content "#include \"${relative}\"\n")
      math(EXPR taken "${taken} + 1")
      math(EXPR count "${count} - 1")
    endwhile()
    set(file "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp")
    file(CONFIGURE OUTPUT "${file}" CONTENT "${content}")
    list(APPEND result ${file})
    math(EXPR index "${index} + 1")
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# One test program per component folder, run through CTest with the folder
# as its label (ctest -L '^app-core/core$'), and a target tests-<folder>
# that builds what that label runs.
function(brackmoor_add_gtest name)
  cmake_parse_arguments(ARG "LIGHT" "LABEL" "SOURCES;LIBS" ${ARGN})
  brackmoor_unity_sources(sources ${name} ${ARG_SOURCES})
  add_executable(${name} ${sources} ${ARG_SOURCES})
  set_source_files_properties(${ARG_SOURCES} TARGET_DIRECTORY ${name} PROPERTIES HEADER_FILE_ONLY ON)
  foreach(source ${sources})
    set_source_files_properties(${source} TARGET_DIRECTORY ${name} PROPERTIES HEADER_FILE_ONLY OFF)
  endforeach()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # g++ takes an included file for a header and warns when a template there
  # holds a type of the file's anonymous namespace, which a batched test
  # file does all the time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(ARG_LIGHT)
    brackmoor_use_pch(${name} LIGHT TEST)
  else()
    brackmoor_use_pch(${name} TEST)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${ARG_LABEL}"
                       ENVIRONMENT "BRACKMOOR_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  brackmoor_label_target("${ARG_LABEL}" ${name})
endfunction()

# tests-<label with / as -> builds the programs a label's tests need.
function(brackmoor_label_target label)
  string(REPLACE "/" "-" target "tests-${label}")
  if(NOT TARGET ${target})
    add_custom_target(${target})
  endif()
  add_dependencies(${target} ${ARGN})
endfunction()
