# Run by cpack after each package it makes, before the checksums: a
# tarball is packed again with its entries in the order of their names and
# owned by root, so that two builds of one commit give the same bytes
# (cpack adds the files in the order the file system lists them). Their
# times are SOURCE_DATE_EPOCH's at the latest, where it is set.
find_program(GIRCONV_TAR tar REQUIRED)
find_program(GIRCONV_GZIP gzip REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(unpacked ${package}.unpacked)
  file(REMOVE_RECURSE ${unpacked})
  file(MAKE_DIRECTORY ${unpacked})
  execute_process(COMMAND ${GIRCONV_TAR} -xpzf ${package} -C ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
  set(times "")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(times --mtime=@$ENV{SOURCE_DATE_EPOCH} --clamp-mtime)
  endif()
  file(GLOB top RELATIVE ${unpacked} ${unpacked}/*)
  execute_process(
    COMMAND ${GIRCONV_TAR} --sort=name --format=gnu --owner=root:0 --group=root:0 ${times} -cf - -C ${unpacked} ${top}
    COMMAND ${GIRCONV_GZIP} -9n
    OUTPUT_FILE ${package}
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${unpacked})
endforeach()
