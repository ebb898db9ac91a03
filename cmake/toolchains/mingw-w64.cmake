# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which
# std::thread and std::mutex need). The dependencies come from build-windows-deps.sh, installed
# into NIMBREL_WINDOWS_DEPS (default: <build folder>/deps/prefix); tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-ranlib CACHE FILEPATH "")

if(NOT NIMBREL_WINDOWS_DEPS AND DEFINED ENV{NIMBREL_WINDOWS_DEPS})
  set(NIMBREL_WINDOWS_DEPS $ENV{NIMBREL_WINDOWS_DEPS})
endif()
if(NOT NIMBREL_WINDOWS_DEPS)
  message(FATAL_ERROR "Set NIMBREL_WINDOWS_DEPS to the prefix that build-windows-deps.sh made")
endif()
# try_compile() projects read the toolchain again; they need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NIMBREL_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH ${NIMBREL_WINDOWS_DEPS} /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(NIMBREL_WINE NAMES wine64 wine)
if(NIMBREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NIMBREL_WINE})
endif()
