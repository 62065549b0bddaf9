# Run by cpack after each package it makes: SHA256SUMS beside the packages
# lists them all, as sha256sum writes it, so that "sha256sum -c SHA256SUMS"
# in that directory checks them. Each package made replaces its own line;
# a line whose file is gone goes too. The packages are still in cpack's
# own directory at this point, copied to CPACK_PACKAGE_DIRECTORY after.
set(directory ${CPACK_PACKAGE_DIRECTORY})
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${package} NAME)
  set(sums ${directory}/SHA256SUMS)
  set(kept "")
  if(EXISTS ${sums})
    file(STRINGS ${sums} lines)
    foreach(line IN LISTS lines)
      if(line MATCHES "^[0-9a-f]+  (.+)$" AND NOT CMAKE_MATCH_1 STREQUAL name AND EXISTS "${directory}/${CMAKE_MATCH_1}")
        list(APPEND kept "${line}")
      endif()
    endforeach()
  endif()
  file(SHA256 ${package} hash)
  list(APPEND kept "${hash}  ${name}")
  list(SORT kept COMPARE STRING)
  list(JOIN kept "\n" text)
  file(WRITE ${sums} "${text}\n")
endforeach()
