# Builds BUILT, which must build, then REFUSED, which must fail because the
# constraint DIAGNOSTIC did not hold: a line of the compiler's notes names it
# and says what it "evaluated to" (gcc's and clang's words for an unmet
# constraint), not merely a candidate's signature that mentions it. With
# -DNOTE=<text> the line must say that instead (a consteval call that is no
# constant names the function that stopped it). Run with cmake -P from a test:
#   -DBUILD_DIR=<build tree> -DCONFIG=<config> -DBUILT=<target>
#   -DREFUSED=<target> -DDIAGNOSTIC=<text> [-DNOTE=<text>]
function(build target)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --config ${CONFIG} --target ${target}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(status ${status} PARENT_SCOPE)
  set(output "${output}" PARENT_SCOPE)
endfunction()

build(${BUILT})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BUILT} should build, so that ${REFUSED} fails for its step alone:\n${output}")
endif()
build(${REFUSED})
if(status EQUAL 0)
  message(FATAL_ERROR "${REFUSED} built: the step it hands on should have been refused.")
endif()
if(NOT DEFINED NOTE)
  set(NOTE "evaluated to")
endif()
string(REGEX MATCH "[^\n]*${NOTE}[^\n]*${DIAGNOSTIC}[^\n]*|[^\n]*${DIAGNOSTIC}[^\n]*${NOTE}[^\n]*" unmet "${output}")
if(NOT unmet)
  message(FATAL_ERROR "${REFUSED} failed, but not on ${DIAGNOSTIC}:\n${output}")
endif()
message(STATUS "${BUILT} built; ${REFUSED} was refused by ${DIAGNOSTIC}.")
