# Builds girconv for WebAssembly with the emscripten found on PATH, through
# the CMake toolchain file that ships with it.
find_program(GIRCONV_EMCC emcc REQUIRED)
get_filename_component(GIRCONV_EMCC_BIN ${GIRCONV_EMCC} DIRECTORY)
set(CMAKE_C_COMPILER ${GIRCONV_EMCC} CACHE FILEPATH "emcc")
set(CMAKE_CXX_COMPILER ${GIRCONV_EMCC_BIN}/em++ CACHE FILEPATH "em++")
set(CMAKE_AR ${GIRCONV_EMCC_BIN}/emar CACHE FILEPATH "emar")
# Debian's emcc is a wrapper script in /usr/bin; the toolchain file sits
# beside the real one.
file(REAL_PATH ${GIRCONV_EMCC} GIRCONV_EMCC_REAL)
get_filename_component(GIRCONV_EMSCRIPTEN_ROOT ${GIRCONV_EMCC_REAL} DIRECTORY)
include(${GIRCONV_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)
