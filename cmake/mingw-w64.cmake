# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (posix threads: the
# win32 variant of its g++ has no std::thread, which GoogleTest needs):
#   cmake --toolchain cmake/mingw-w64.cmake -DTALLY_HIDAPI_PREFIX=DIR ...
# DIR holds hidapi's Windows build (scripts/debian-source hidapi win64).
# Programs built here run on this machine under Wine.

include(${CMAKE_CURRENT_LIST_DIR}/toolchain-setting.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/platforms.cmake)
tally_toolchain_setting(TALLY_HIDAPI_PREFIX)

# The compilers' triplet is its row's in the table of platforms
# (platforms), whose toolchain is this file.
tally_platform_names(tally_platform toolchain mingw-w64)
tally_platform_field(tally_triplet ${tally_platform} triplet)
set(CMAKE_SYSTEM_NAME Windows)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${tally_triplet})
set(CMAKE_C_COMPILER ${tally_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tally_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${tally_triplet}-windres)
set(CMAKE_STRIP ${tally_triplet}-strip CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${tally_triplet}-objdump CACHE FILEPATH "")

# With the ONLY modes a prefix outside these roots is never searched, so
# hidapi's prefix is a root of its own.
set(CMAKE_FIND_ROOT_PATH /usr/${tally_triplet} ${TALLY_HIDAPI_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program stands alone: no MinGW run-time DLL (libstdc++, libgcc,
# winpthread) has to travel with it. TALLY_STATIC holds that for the
# project's programs whatever linker flags are given; the _INIT flags serve
# the checks CMake itself compiles.
set(TALLY_STATIC ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# bookworm's wine64 puts nothing on PATH, wineserver included. trixie's
# aborts whenever TMPDIR is set (see tests/wine/wine.sh). tests/wine/run
# starts it so, and shows Wine's trace of a program that failed.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/wine/run)
