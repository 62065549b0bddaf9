# Read by cpack once for each package it makes, with CPACK_GENERATOR set to
# that package's kind.

# Every package's times are the last commit's unless SOURCE_DATE_EPOCH says
# otherwise, so that two builds of one commit give the same bytes; cpack
# takes the variable from its environment. Outside a git checkout (the
# source package) the time is the files' own unless it is set.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_program(GIRCONV_GIT git)
  if(GIRCONV_GIT)
    execute_process(COMMAND ${GIRCONV_GIT} -C ${CPACK_GIRCONV_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE girconv_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE girconv_git_status
      ERROR_QUIET)
    if(girconv_git_status EQUAL 0 AND girconv_commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${girconv_commit_time})
    endif()
  endif()
endif()

# The .deb takes Debian's copyright and changelog, and leaves out the
# LICENSE, whose text the copyright file holds, NEWS.md, from which its
# changelog is made, and README.md, which it takes compressed.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CPACK_GIRCONV_BINARY_DIR};girconv;Unspecified;/"
    "${CPACK_GIRCONV_BINARY_DIR};girconv;debian;/")
endif()
# The .deb's dependencies are what dpkg-shlibdeps finds on this system.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_GIRCONV_DEB_LACKS)
  message(FATAL_ERROR "the .deb's dependencies need ${CPACK_GIRCONV_DEB_LACKS}: apt-get install -y dpkg-dev file, "
    "then cmake --preset release once more")
endif()
