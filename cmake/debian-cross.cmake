# Cross-builds with Debian's multiarch cross compilers (crossbuild-essential-*)
# against the target architecture's -dev packages installed beside the host's:
#   cmake --toolchain cmake/debian-cross.cmake -DTALLY_DEB_ARCH=arm64 ...
# No sysroot: the target's headers and libraries live in multiarch folders.
# Programs built here run on this machine through qemu-user.

include(${CMAKE_CURRENT_LIST_DIR}/toolchain-setting.cmake)
tally_toolchain_setting(TALLY_DEB_ARCH)

if(TALLY_DEB_ARCH STREQUAL "arm64")
    set(CMAKE_SYSTEM_PROCESSOR aarch64)
    set(tally_triplet aarch64-linux-gnu)
    set(tally_qemu qemu-aarch64-static)
elseif(TALLY_DEB_ARCH STREQUAL "armhf")
    set(CMAKE_SYSTEM_PROCESSOR arm)
    set(tally_triplet arm-linux-gnueabihf)
    set(tally_qemu qemu-arm-static)
else()
    message(FATAL_ERROR "TALLY_DEB_ARCH must be arm64 or armhf, not '${TALLY_DEB_ARCH}'")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${tally_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${tally_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${tally_triplet})

# Only the target's own .pc files: the host's would hand over amd64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${tally_triplet}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The cross compiler's libstdc++ sits in /usr/TRIPLET/lib, outside multiarch,
# so the emulator looks there first.
set(CMAKE_CROSSCOMPILING_EMULATOR ${tally_qemu} -L /usr/${tally_triplet})

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
