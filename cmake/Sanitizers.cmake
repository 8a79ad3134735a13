# The sanitized build that scripts/test runs every test in. Its checks and
# optimisation level were chosen by measuring compile cost against what each
# check finds in this code (docs/engineering-notes.md, "The sanitized build").
#
# AddressSanitizer, and the UndefinedBehaviorSanitizer checks that catch the
# faults this code can make: arithmetic overflow, shifts, out-of-bounds
# indexing, falling off a function, impossible bool and enum values, bad
# builtin and null-attribute arguments, float-to-integer overflow and calls
# through an object of the wrong dynamic type. Left out: null, alignment,
# object-size and pointer-overflow, which instrument every load or pointer
# step, add a fifth to a file's compile time each, and find little that
# AddressSanitizer does not (a null or out-of-bounds access is its report).
set(BRACKMOOR_UBSAN_CHECKS
  signed-integer-overflow shift integer-divide-by-zero bounds return unreachable
  bool enum builtin vla-bound float-cast-overflow nonnull-attribute
  returns-nonnull-attribute vptr)
list(JOIN BRACKMOOR_UBSAN_CHECKS "," brackmoor_ubsan)

if(BRACKMOOR_SANITIZE)
  add_compile_options(-fsanitize=address,${brackmoor_ubsan} -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,${brackmoor_ubsan})
  # Each test program carries the line tables of most of the code; written
  # compressed they take a third less disk, and the reports read the same.
  add_link_options(-Wl,--compress-debug-sections=zlib)
  # Line tables keep file and line in every report; -O1 keeps the
  # instrumented code quick to build and still quick to run.
  foreach(type RELWITHDEBINFO DEBUG RELEASE MINSIZEREL)
    set(CMAKE_CXX_FLAGS_${type} "-O1 -g1 -DNDEBUG")
    set(CMAKE_C_FLAGS_${type} "-O1 -g1 -DNDEBUG")
  endforeach()
endif()

# ThreadSanitizer, for the tests of the code that many tasks of one turn
# run at once (scripts/test builds only those, in a build of their own).
if(BRACKMOOR_TSAN)
  # -Wtsan says the same about Asio's fences as the suppression file does.
  add_compile_options(-fsanitize=thread -Wno-tsan)
  add_link_options(-fsanitize=thread -Wl,--compress-debug-sections=zlib)
  foreach(type RELWITHDEBINFO DEBUG RELEASE MINSIZEREL)
    set(CMAKE_CXX_FLAGS_${type} "-O1 -g1 -DNDEBUG")
    set(CMAKE_C_FLAGS_${type} "-O1 -g1 -DNDEBUG")
  endforeach()
endif()

if(BRACKMOOR_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz targets' replay of the saved corpus keeps every UBSan check: its
# few files cost little to build with them.
function(brackmoor_full_ubsan target)
  if(BRACKMOOR_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=undefined)
    target_link_options(${target} PRIVATE -fsanitize=undefined)
  endif()
endfunction()
