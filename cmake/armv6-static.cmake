# Static builds for every 32-bit ARM Linux, the ARMv6 Raspberry Pis (Pi 1,
# Zero, Zero W) included, with Debian's armel cross compiler (ARMv5TE, soft
# float calling convention): a static binary runs whatever float ABI the
# system uses. Debian's armhf compilers target ARMv7, and even their C start
# files hold ARMv7-only instructions.
#   cmake --toolchain cmake/armv6-static.cmake -DTALLY_STATIC_PREFIXES="DIR;DIR" ...
# Each DIR holds a static library built for it (scripts/debian-source);
# hidapi's libusb back end is the one built so, since the hidraw one needs
# libudev, which Debian ships shared only. Programs built here run on this
# machine under qemu-user, as an ARM1176 (the Pi Zero's CPU).

include(${CMAKE_CURRENT_LIST_DIR}/toolchain-setting.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/platforms.cmake)
tally_toolchain_setting(TALLY_STATIC_PREFIXES)

# Its row of the table of platforms (platforms), whose toolchain is this
# file: the compilers' triplet, the emulator, and the Debian architecture
# that its package is for.
tally_platform_names(tally_platform toolchain armv6-static)
tally_platform_field(tally_triplet ${tally_platform} triplet)
tally_platform_field(tally_qemu ${tally_platform} qemu-user)
tally_platform_field(TALLY_DEB_ARCH ${tally_platform} deb)
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${tally_triplet})
set(CMAKE_C_COMPILER ${tally_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${tally_triplet}-g++)
set(TALLY_STATIC ON)
set(TALLY_HID_BACKEND libusb CACHE STRING "hidapi back end: libusb, the only one a static build can have")

# Only the prefixes' .pc files, read for a static link.
set(tally_pc_dirs "")
foreach(dir IN LISTS TALLY_STATIC_PREFIXES)
    list(APPEND tally_pc_dirs "${dir}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" tally_pc_dirs "${tally_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${tally_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

set(CMAKE_FIND_ROOT_PATH /usr/${tally_triplet} ${TALLY_STATIC_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# For the checks CMake itself compiles; TALLY_STATIC holds -static for every
# program of the project, whatever linker flags are given.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(CMAKE_CROSSCOMPILING_EMULATOR ${tally_qemu} -cpu arm1176)
