# Cross-builds girconv for 64-bit Windows with Debian's MinGW-w64 and runs
# what it builds (tests, test discovery) under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: GoogleTest needs std::mutex, which the win32
# model lacks.
set(GIRCONV_MINGW_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${GIRCONV_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GIRCONV_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${GIRCONV_MINGW_TARGET}-windres)

# Headers and libraries come from the MinGW tree only, never from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${GIRCONV_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib from libz-mingw-w64-dev, linked in; with -static the C++ runtime
# and winpthread are too, so the .exe needs only system DLLs.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Debian's wine64 package installs no wine on PATH, only /usr/lib/wine/wine64.
find_program(GIRCONV_WINE NAMES wine wine64 PATHS /usr/lib/wine DOC "Wine, to run what the cross build makes")
if(GIRCONV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GIRCONV_WINE})
endif()
