# What the packages carry beside the tool: documents compressed as Debian
# wants them, and the notices of what a binary links in.

# Run as a script, it does one compression:
#   cmake -DGZIP=gzip -DSOURCE=FILE -DOUTPUT=FILE.gz -P package-files.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${GZIP} -9n -c ${SOURCE} OUTPUT_FILE ${OUTPUT} COMMAND_ERROR_IS_FATAL ANY)
  return()
endif()

# girconv_gzip(SOURCE OUTPUT): OUTPUT is made from SOURCE by gzip -9n, with
# no name or time stamp inside, so that it is the same from build to build.
function(girconv_gzip source output)
  find_program(GIRCONV_GZIP gzip REQUIRED)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DGZIP=${GIRCONV_GZIP} -DSOURCE=${source} -DOUTPUT=${output}
      -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${source}
    VERBATIM)
endfunction()

# girconv_notices(OUTPUT NAME...): writes OUTPUT, the notices that
# packaging/notices/NAME.txt hold for the parts a binary links in.
function(girconv_notices output)
  set(text "girconv is under the MIT License (LICENSE). This build also carries the\nparts named below, whose terms ask for their notices to go with it.\n")
  foreach(name IN LISTS ARGN)
    set(notice_file ${PROJECT_SOURCE_DIR}/packaging/notices/${name}.txt)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${notice_file})
    file(READ ${notice_file} notice)
    string(APPEND text "\n------------------------------------------------------------------------\n\n${notice}")
  endforeach()
  file(CONFIGURE OUTPUT ${output} CONTENT "${text}" @ONLY)
endfunction()
