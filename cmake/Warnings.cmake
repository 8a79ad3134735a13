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
# The definitions that the libraries' own targets add to their users, given
# to every target, so that the shared precompiled headers (cmake/Targets.cmake)
# are valid in all of them: the compiler refuses a precompiled header when a
# macro it tested is defined differently. On Linux they change nothing else.
add_compile_definitions(BOOST_JSON_DYN_LINK BOOST_CONTAINER_DYN_LINK BOOST_CONTAINER_NO_LIB FMT_SHARED)
