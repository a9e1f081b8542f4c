# The platforms tally-send builds for, by Debian architecture name. Sourced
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
        win64)
            platform_deps+=(win64)
            platform_cmake=(--toolchain "$root/cmake/mingw-w64.cmake")
            ;;
        *)
            echo "unknown --arch '$1': arm64, armhf or win64, or none for this machine" >&2
            return 2
            ;;
    esac
}

platform_prepare() {
    if [[ $1 == win64 ]]; then
        local prefix
        prefix=$("$root/scripts/hidapi-windows") || return 1
        platform_cmake+=(-DTALLY_HIDAPI_PREFIX="$prefix")
    fi
}
