# How our targets are compiled: shared precompiled headers, source files
# batched into unity files, test code at -O0, and ctest labels per component
# folder.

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
# Test code is compiled without optimisation in every build: a test file
# costs a third less to compile at -O0, and the tests spend their time in
# the code they test, which keeps the build's optimisation. Sanitizer checks
# and line tables stay as the build sets them.
set(BRACKMOOR_TEST_OPTIMIZE -O0 CACHE STRING "Optimisation of test files and test support")
function(brackmoor_test_code target)
  target_compile_options(${target} PRIVATE ${BRACKMOOR_TEST_OPTIMIZE})
endfunction()

brackmoor_pch_target(light common/pch_light.h)
brackmoor_pch_target(asio common/pch.h)
if(BRACKMOOR_TESTS)
  brackmoor_pch_target(test_light common/pch_test_light.h GTest::gtest)
  brackmoor_pch_target(test_asio common/pch_test.h GTest::gtest)
  brackmoor_test_code(brackmoor_pch_test_light)
  brackmoor_test_code(brackmoor_pch_test_asio)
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

# The .cpp files of a library or test program are compiled in batches, each
# batch one translation unit that includes its files by path from the source
# folder: the headers and the templates they instantiate are compiled once
# per batch instead of once per file, which more than halves what a
# component costs to build. BRACKMOOR_UNITY_BATCH=1 compiles every file
# alone.
set(BRACKMOOR_UNITY_BATCH 8 CACHE STRING "Source files compiled together in one translation unit")
# Files that cannot share a translation unit with others, by path from the
# source folder.
set(BRACKMOOR_NO_UNITY "" CACHE INTERNAL "")

# brackmoor_batch_sources(target): replaces the target's .cpp files by
# batches of at most BRACKMOOR_UNITY_BATCH files, as even in size as the
# count allows, so that a change to one file recompiles few others.
function(brackmoor_batch_sources target)
  if(BRACKMOOR_UNITY_BATCH LESS_EQUAL 1)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(batched "")
  foreach(source ${sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
    if(NOT relative IN_LIST BRACKMOOR_NO_UNITY)
      list(APPEND batched ${relative})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS_EQUAL 1)
    return()
  endif()
  foreach(relative ${batched})
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${relative} TARGET_DIRECTORY ${target}
                                PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  math(EXPR batches "(${count} + ${BRACKMOOR_UNITY_BATCH} - 1) / ${BRACKMOOR_UNITY_BATCH}")
  set(taken 0)
  math(EXPR last "${batches} - 1")
  foreach(index RANGE ${last})
    math(EXPR until "(${index} + 1) * ${count} / ${batches}")
    set(content "// Compiles several source files as one translation unit.\n")
    while(taken LESS until)
      list(GET batched ${taken} relative)
      string(APPEND content "#include \"${relative}\"\n")
      math(EXPR taken "${taken} + 1")
    endwhile()
    set(file "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp")
    file(CONFIGURE OUTPUT "${file}" CONTENT "${content}")
    target_sources(${target} PRIVATE ${file})
    # g++ takes an included file for a header and warns when a template or
    # coroutine frame there holds a type of the file's anonymous namespace,
    # which a batched file does all the time.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      set_source_files_properties(${file} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    endif()
  endforeach()
endfunction()

# One test program per component folder, run through CTest with the folder
# as its label (ctest -L '^app-core/core$'), and a target tests-<folder>
# that builds what that label runs.
function(brackmoor_add_gtest name)
  cmake_parse_arguments(ARG "LIGHT" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  brackmoor_batch_sources(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  brackmoor_test_code(${name})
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
