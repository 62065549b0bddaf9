# Shared by the scripts that run a built or installed girconv on the sample.

# convert_sample(<dir> <name> <command>...): converts SAMPLE, copied to
# <name> in a fresh <dir>, with <command> (an emulator, then the tool and any
# options), and sets convert_status and convert_errors.
function(convert_sample dir name)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  # by a name relative to the tool's directory, the same on every platform
  file(COPY_FILE ${SAMPLE} "${dir}/${name}")
  execute_process(COMMAND ${ARGN} "${name}"
    WORKING_DIRECTORY ${dir}
    RESULT_VARIABLE status
    ERROR_VARIABLE errors)
  set(convert_status "${status}" PARENT_SCOPE)
  set(convert_errors "${errors}" PARENT_SCOPE)
endfunction()

function(require_variables)
  foreach(name IN LISTS ARGN)
    if(NOT DEFINED ${name})
      message(FATAL_ERROR "${CMAKE_SCRIPT_MODE_FILE}: -D${name}=... is missing")
    endif()
  endforeach()
endfunction()
