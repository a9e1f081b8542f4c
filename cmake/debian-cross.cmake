# Cross-builds with Debian's multiarch cross compilers (crossbuild-essential-*)
# against the target architecture's -dev packages installed beside the host's:
#   cmake --toolchain cmake/debian-cross.cmake -DTALLY_DEB_ARCH=arm64 ...
# TALLY_DEB_ARCH is the Debian architecture of a debian-cross row of the
# table of platforms (platforms), whose triplet names the compilers and the
# multiarch folders, and whose qemu-user runs the programs built here.
# No sysroot: the target's headers and libraries live in multiarch folders.

include(${CMAKE_CURRENT_LIST_DIR}/toolchain-setting.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/platforms.cmake)
tally_toolchain_setting(TALLY_DEB_ARCH)

tally_platform_names(tally_cross_platforms toolchain debian-cross)
set(tally_cross_arches "")
set(tally_cross_platform "")
foreach(tally_name IN LISTS tally_cross_platforms)
    tally_platform_field(tally_deb ${tally_name} deb)
    list(APPEND tally_cross_arches ${tally_deb})
    if(tally_deb STREQUAL "${TALLY_DEB_ARCH}")
        set(tally_cross_platform ${tally_name})
    endif()
endforeach()
if(NOT tally_cross_platform)
    list(JOIN tally_cross_arches " or " tally_cross_arches)
    message(FATAL_ERROR "TALLY_DEB_ARCH must be ${tally_cross_arches}, not '${TALLY_DEB_ARCH}'")
endif()
tally_platform_field(tally_triplet ${tally_cross_platform} triplet)
tally_platform_field(tally_qemu ${tally_cross_platform} qemu-user)
# The triplet's first word is the GNU name of the processor.
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${tally_triplet})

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
