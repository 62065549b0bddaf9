# girconv built from the same sources for the build machine, for a cross
# build's tests to hold their outputs against: girconv_native, its tool at
# GIRCONV_NATIVE_TOOL.
include(ExternalProject)
set(GIRCONV_NATIVE_DIR ${PROJECT_BINARY_DIR}/native)
set(GIRCONV_NATIVE_TOOL ${GIRCONV_NATIVE_DIR}/girconv)
ExternalProject_Add(girconv_native
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${GIRCONV_NATIVE_DIR}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DGIRCONV_BUILD_TESTS=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target girconv
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")
