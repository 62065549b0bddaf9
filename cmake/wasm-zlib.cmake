# zlib for the WebAssembly build, as ZLIB::ZLIB: emscripten's own port would
# be downloaded, so Debian's zlib source is compiled once by cmake/wasm-zlib
# and kept under build/, where every wasm build directory finds it.
set(GIRCONV_WASM_ZLIB ${PROJECT_SOURCE_DIR}/build/zlib-wasm CACHE PATH "zlib compiled for WebAssembly")
if(NOT EXISTS ${GIRCONV_WASM_ZLIB}/lib/libz.a)
  message(STATUS "Building zlib for WebAssembly into ${GIRCONV_WASM_ZLIB}")
  execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/wasm-zlib ${GIRCONV_WASM_ZLIB} ${CMAKE_C_COMPILER} ${CMAKE_AR}
    RESULT_VARIABLE girconv_wasm_zlib_failed)
  if(girconv_wasm_zlib_failed)
    message(FATAL_ERROR "cmake/wasm-zlib failed")
  endif()
endif()
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES
  IMPORTED_LOCATION ${GIRCONV_WASM_ZLIB}/lib/libz.a
  INTERFACE_INCLUDE_DIRECTORIES ${GIRCONV_WASM_ZLIB}/include)
