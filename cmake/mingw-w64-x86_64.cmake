# Cross build for 64-bit Windows with MinGW-w64 (posix thread model: std::thread and std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVANE_MINGW_TRIPLE}-windres)

# Libraries cross-built by scripts/windows-deps.sh live in <build>/deps/prefix.
set(MORVANE_WINDOWS_DEPS_DIR "${CMAKE_BINARY_DIR}/deps" CACHE PATH
    "Dependencies cross-built for Windows by scripts/windows-deps.sh")
set(MORVANE_ASIO_ROOT "${MORVANE_WINDOWS_DEPS_DIR}/asio-include" CACHE PATH
    "A directory holding only asio.hpp and asio/")

# Searches stay inside these roots; the Asio directory is one so that find_path accepts it.
set(CMAKE_FIND_ROOT_PATH /usr/${MORVANE_MINGW_TRIPLE} "${MORVANE_WINDOWS_DEPS_DIR}/prefix" "${MORVANE_ASIO_ROOT}")
list(APPEND CMAKE_PREFIX_PATH "${MORVANE_WINDOWS_DEPS_DIR}/prefix")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static executables need no MinGW DLLs at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run through Wine, in a private prefix inside the build tree, quiet and without Mono or Gecko.
set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix" WINEDEBUG=-all
    "WINEDLLOVERRIDES=mscoree,mshtml=" wine)
