# Compiler cache and linker. Nobody has to configure either by hand: the
# build hands ccache its settings, and a cold cache simply builds.

# Paths are written relative to the source folder, in debug information and
# in __FILE__, so that a second clone in another folder produces the same
# objects and ccache can serve it (a panic record then names
# "app-core/…" rather than the clone's folder). ccache hands the compiler
# paths already made relative to the build folder (where ninja runs every
# command), so that form is mapped too.
add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=. -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
file(RELATIVE_PATH brackmoor_source_from_build "${CMAKE_BINARY_DIR}" "${CMAKE_SOURCE_DIR}")
string(REGEX REPLACE "/$" "" brackmoor_source_from_build "${brackmoor_source_from_build}")
if(brackmoor_source_from_build)
  add_compile_options(-fmacro-prefix-map=${brackmoor_source_from_build}/=)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # base_dir makes the absolute paths of this clone relative before they are
  # hashed; the sloppiness lets precompiled headers be cached (none of our
  # files use __TIME__ or __DATE__). The stats log counts this build's own
  # hits for scripts/build-cost.
  set(launcher env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_STATSLOG=${CMAKE_BINARY_DIR}/ccache-stats.log
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# mold links the large sanitized test programs several times faster than
# the default linker; without it the default one links.
#
# By default mold links in a child process and lets the command end as soon
# as the file is renamed into place, while the child still holds the output
# mapped for writing until its own exit. The build runs each test program
# right after its link to list its tests, and an exec in that moment fails
# with "Text file busy" (ETXTBSY); --no-fork ends the link only once the
# linker is gone.
find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12.1)
  add_link_options(-fuse-ld=mold -Wl,--no-fork)
elseif(MOLD_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_link_options(-fuse-ld=mold -Wl,--no-fork)
endif()

# The program's own optimised builds (not the sanitized or fuzzing ones)
# put each function and object in a section of its own, so that the link
# drops what nothing reaches, and keep the start-up and cold-path code
# (.text.startup, .text.unlikely) apart from the rest. The kernel maps a
# program's code around each page it first runs, in stretches of 64 KiB
# and more, and the start's code was spread through all of it: the engine
# at rest held 14.6 of its 16 MiB of code, and 10.6 with these.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$" AND NOT BRACKMOOR_SANITIZE AND NOT BRACKMOOR_TSAN
   AND NOT BRACKMOOR_FUZZ)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections -Wl,-z,keep-text-section-prefix)
  set(BRACKMOOR_SECTIONED_CODE ON)
endif()
