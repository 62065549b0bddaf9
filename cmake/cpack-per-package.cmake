# Read by cpack once for each package it makes, with CPACK_GENERATOR set to
# that package's kind. The .deb takes Debian's copyright and changelog, and
# leaves out the LICENSE, whose text the copyright file holds, NEWS.md, from
# which its changelog is made, and README.md, which it takes compressed.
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
