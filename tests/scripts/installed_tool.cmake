# Installs the build into a fresh prefix, checks what lands where, and
# converts the sample with the installed tool.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/convert_sample.cmake)
require_variables(BUILD_DIR PREFIX EXPECTED_FILES TOOL SAMPLE WORK_DIR)
string(REPLACE "|" ";" EXPECTED_FILES "${EXPECTED_FILES}")

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "cmake --install failed: ${status}\n${output}")
endif()
foreach(name IN LISTS EXPECTED_FILES)
  if(NOT EXISTS ${PREFIX}/${name})
    message(FATAL_ERROR "not installed: ${name}")
  endif()
endforeach()

# EMULATOR is empty but for a cross build
convert_sample(${WORK_DIR} sample.giz ${EMULATOR} ${PREFIX}/${TOOL})
if(NOT convert_status STREQUAL "0")
  message(FATAL_ERROR "the installed tool failed on the sample: status ${convert_status}\n${convert_errors}")
endif()
if(NOT EXISTS ${WORK_DIR}/output.gmv)
  message(FATAL_ERROR "the installed tool wrote no output.gmv")
endif()
file(REMOVE_RECURSE ${PREFIX} ${WORK_DIR})
