# Writes what "ENGINE --units" prints to OUT when it differs from what OUT
# holds, leaving an unchanged file untouched (cmake -P, after the engine
# links: engine/CMakeLists.txt).
execute_process(COMMAND ${ENGINE} --units OUTPUT_VARIABLE graph ERROR_VARIABLE refusal RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "brackmoor_engine --units: ${refusal}")
endif()
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT graph STREQUAL old)
  # Renamed into place whole, so that a build beside this one never reads half of it.
  file(WRITE ${OUT}.new "${graph}")
  file(RENAME ${OUT}.new ${OUT})
  message(STATUS "Wrote engine/units.txt: the units' graph changed")
endif()
