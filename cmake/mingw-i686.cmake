# Cross-compiles 32-bit Windows programs with MinGW-w64, in its win32 thread
# flavour: the posix flavour links in a threading runtime that needs Windows
# Vista (GetTickCount64), and the programs must start on Windows XP SP3.
#
# Only the toolchain that toolchain.lock records builds what we ship, so this
# refuses any other: scripts/build runs CMake in it and names it here.
file(SHA256 ${CMAKE_CURRENT_LIST_DIR}/toolchain.lock lock)
string(SUBSTRING ${lock} 0 16 lock)
if(NOT "$ENV{BRAMBLE_TOOLCHAIN}" STREQUAL "toolchain-${lock}")
  message(FATAL_ERROR "The Windows programs build only in the toolchain that cmake/toolchain.lock "
    "records: run scripts/build, which makes it once and builds in it.")
endif()

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-win32)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-win32)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
