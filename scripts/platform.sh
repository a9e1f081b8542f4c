# shellcheck shell=bash
# The platforms tally-send builds for, by Debian architecture name, and
# armv6, the static build for every 32-bit ARM Linux. Sourced
# by the scripts that take --arch; needs $root, the source tree.
#   platform ARCH           sets platform_deps (scripts/deps groups) and
#                           platform_cmake (configure arguments); ARCH "" is
#                           this machine's own build
#   platform_prepare ARCH   after the deps are in: builds what the platform
#                           needs beyond Debian's packages
platform() {
    platform_deps=(build)
    platform_cmake=()
    case $1 in
        "") ;;
        arm64 | armhf)
            platform_deps+=("$1")
            platform_cmake=(--toolchain "$root/cmake/debian-cross.cmake" -DTALLY_DEB_ARCH="$1")
            ;;
        armv6)
            platform_deps+=(armv6)
            platform_cmake=(--toolchain "$root/cmake/armv6-static.cmake")
            ;;
        win64)
            platform_deps+=(win64)
            platform_cmake=(--toolchain "$root/cmake/mingw-w64.cmake")
            ;;
        *)
            echo "unknown --arch '$1': arm64, armhf, armv6 or win64, or none for this machine" >&2
            return 2
            ;;
    esac
}

platform_prepare() {
    local prefix libusb
    case $1 in
        win64)
            prefix=$("$root/scripts/debian-source" hidapi win64) || return 1
            platform_cmake+=(-DTALLY_HIDAPI_PREFIX="$prefix")
            ;;
        armv6)
            libusb=$("$root/scripts/debian-source" libusb-1.0 armv6) &&
                prefix=$("$root/scripts/debian-source" hidapi armv6) || return 1
            platform_cmake+=(-DTALLY_STATIC_PREFIXES="$libusb;$prefix")
            ;;
    esac
}
