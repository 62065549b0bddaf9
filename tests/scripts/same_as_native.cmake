# Converts the sample with a native girconv and with the Windows one under
# Wine, each in its own directory, and fails unless both leave the same
# files with the same bytes: once as the sample is named, once under a name
# outside every ANSI code page with the movie named by -o.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/convert_sample.cmake)
require_variables(NATIVE_TOOL WINDOWS_TOOL EMULATOR SAMPLE WORK_DIR)

# compare_runs(<what> <recording> <movie> <option>...): converts <recording>
# with both tools, each given <option>... first; <movie> must be among what
# both leave.
function(compare_runs what recording movie)
  convert_sample(${WORK_DIR}/${what}-native "${recording}" ${NATIVE_TOOL} ${ARGN})
  set(native_status "${convert_status}")
  set(native_errors "${convert_errors}")
  # Wine hands the arguments to the program in UTF-16 from the locale's
  # encoding
  convert_sample(${WORK_DIR}/${what}-windows "${recording}" ${CMAKE_COMMAND} -E env LANG=C.UTF-8 LC_ALL=C.UTF-8
    ${EMULATOR} ${WINDOWS_TOOL} ${ARGN})
  if(NOT native_status STREQUAL "0" OR NOT native_errors STREQUAL "")
    message(FATAL_ERROR "${what}: the native tool failed: status ${native_status}\n${native_errors}")
  endif()
  if(NOT convert_status STREQUAL "0" OR NOT convert_errors STREQUAL "")
    message(FATAL_ERROR "${what}: the Windows tool failed: status ${convert_status}\n${convert_errors}")
  endif()

  set(native ${WORK_DIR}/${what}-native)
  set(windows ${WORK_DIR}/${what}-windows)
  file(GLOB native_files RELATIVE ${native} ${native}/*)
  file(GLOB windows_files RELATIVE ${windows} ${windows}/*)
  list(REMOVE_ITEM native_files "${recording}")
  list(REMOVE_ITEM windows_files "${recording}")
  list(SORT native_files)
  list(SORT windows_files)
  if(NOT native_files STREQUAL windows_files)
    message(FATAL_ERROR "${what}: different files: native [${native_files}], Windows [${windows_files}]")
  endif()
  if(NOT "${movie}" IN_LIST native_files)
    message(FATAL_ERROR "${what}: no ${movie}: [${native_files}]")
  endif()
  foreach(name IN LISTS native_files)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${native}/${name} ${windows}/${name}
      RESULT_VARIABLE different)
    file(SIZE ${native}/${name} native_size)
    if(different)
      file(SIZE ${windows}/${name} windows_size)
      message(FATAL_ERROR "${what}: ${name} differs: ${native_size} bytes native, ${windows_size} bytes from Windows")
    endif()
    message(STATUS "${what}: ${name}: ${native_size} bytes, the same")
  endforeach()
endfunction()

compare_runs(sample sample.giz output.gmv)
compare_runs(unicode "☃ 日本.giz" "日本 ☃.gmv" -o "日本 ☃")
file(REMOVE_RECURSE ${WORK_DIR})
