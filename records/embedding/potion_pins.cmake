# The digests the embedding model's three files must have, compiled into
# brackmoor_records_embedding. BRACKMOOR_POTION_PINS names a file in
# sha256sum form; the default is the published model's. Test builds point it
# at the synthetic model that tests/tools/potion_fixture.py writes into the
# build folder at configure time (same bytes every time); no release build
# carries those.
set(BRACKMOOR_POTION_PINS "${CMAKE_SOURCE_DIR}/runtime/memory/potion-base-2M.sha256"
    CACHE FILEPATH "sha256sum-form digests of the embedding model's files")
set(BRACKMOOR_POTION_FIXTURE_DIR "${CMAKE_BINARY_DIR}/potion-fixture")
# The interpreter with Debian's python3-numpy, which writes the fixture and
# recomputes its vectors in the tests (an interpreter of its own on PATH may
# lack it).
if(NOT BRACKMOOR_NUMPY_PYTHON)
  foreach(candidate /usr/bin/python3 python3)
    execute_process(COMMAND ${candidate} -c "import numpy" RESULT_VARIABLE numpy_missing OUTPUT_QUIET ERROR_QUIET)
    if(numpy_missing EQUAL 0)
      set(BRACKMOOR_NUMPY_PYTHON ${candidate} CACHE FILEPATH "python3 with numpy, for the embedding fixture")
      break()
    endif()
  endforeach()
endif()
# The fixture folder for the tests that need a model; empty when the build
# pins the published files.
set(BRACKMOOR_POTION_TEST_FIXTURE "" CACHE INTERNAL "")
if(BRACKMOOR_POTION_PINS STREQUAL "${BRACKMOOR_POTION_FIXTURE_DIR}/potion-base-2M.sha256")
  set(BRACKMOOR_POTION_TEST_FIXTURE "${BRACKMOOR_POTION_FIXTURE_DIR}" CACHE INTERNAL "")
  set(fixture_script "${CMAKE_SOURCE_DIR}/tests/tools/potion_fixture.py")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${fixture_script}")
  execute_process(COMMAND ${BRACKMOOR_NUMPY_PYTHON} "${fixture_script}" --out "${BRACKMOOR_POTION_FIXTURE_DIR}"
                  RESULT_VARIABLE fixture_result)
  if(NOT fixture_result EQUAL 0)
    message(FATAL_ERROR "tests/tools/potion_fixture.py failed: ${fixture_result}")
  endif()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BRACKMOOR_POTION_PINS}")
file(STRINGS "${BRACKMOOR_POTION_PINS}" potion_pin_lines REGEX "^[0-9a-f]+  ")
foreach(file tensor:model.safetensors tokenizer:tokenizer.json config:config.json)
  string(REPLACE ":" ";" pair "${file}")
  list(GET pair 0 key)
  list(GET pair 1 name)
  set(potion_pin_${key} "")
  foreach(line IN LISTS potion_pin_lines)
    if(line MATCHES "^([0-9a-f]+)  \\*?${name}$")
      string(LENGTH "${CMAKE_MATCH_1}" digits)
      if(digits EQUAL 64)
        set(potion_pin_${key} "${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
endforeach()
target_compile_definitions(brackmoor_records_embedding PRIVATE
  BRACKMOOR_POTION_TENSOR_SHA256="${potion_pin_tensor}"
  BRACKMOOR_POTION_TOKENIZER_SHA256="${potion_pin_tokenizer}"
  BRACKMOOR_POTION_CONFIG_SHA256="${potion_pin_config}")
