# The platforms tally-send builds for, by Debian architecture name. Sourced
# by the scripts that take --arch; needs $root, the source tree.
#   platform ARCH   sets platform_deps (scripts/deps groups) and
#                   platform_cmake (configure arguments); ARCH "" is this
#                   machine's own build
platform() {
    platform_deps=(build)
    platform_cmake=()
    case $1 in
        "") ;;
        arm64 | armhf)
            platform_deps+=("$1")
            platform_cmake=(--toolchain "$root/cmake/debian-cross.cmake" -DTALLY_DEB_ARCH="$1")
            ;;
        *)
            echo "unknown --arch '$1': arm64 or armhf, or none for this machine" >&2
            return 2
            ;;
    esac
}
