# Flags every target of ours shares.
add_compile_options(-Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports std::string copies at -O2 as out of bounds (its bugs
  # 105329 and 105651); coroutine frames trip its new/delete check.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overread>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

# Asio and Beast are compiled once, in common/async/asio_impl.cpp.
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_JSON_NO_LIB
)

if(BRACKMOOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(BRACKMOOR_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Heavy Boost headers go through a precompiled header per target. Targets
# that use Asio take the full one; the others a light one, because Asio's
# headers refer to definitions compiled only into the async part.
function(brackmoor_use_pch target)
  set(header "${CMAKE_SOURCE_DIR}/common/pch.h")
  if(ARGN STREQUAL "LIGHT")
    set(header "${CMAKE_SOURCE_DIR}/common/pch_light.h")
  endif()
  target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
endfunction()

# One test executable per component, run through CTest.
function(brackmoor_add_gtest name)
  cmake_parse_arguments(ARG "LIGHT" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_LIGHT)
    brackmoor_use_pch(${name} LIGHT)
  else()
    brackmoor_use_pch(${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
