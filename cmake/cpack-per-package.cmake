# Read by cpack once for each package it makes, with CPACK_GENERATOR set to
# that package's kind. The .deb takes Debian's copyright and changelog, and
# leaves out the LICENSE, whose text the copyright file holds, NEWS.md, from
# which its changelog is made, and README.md, which it takes compressed.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CPACK_GIRCONV_BINARY_DIR};girconv;Unspecified;/"
    "${CPACK_GIRCONV_BINARY_DIR};girconv;debian;/")
endif()
