# shellcheck shell=bash
# The platforms tally-send builds for, as the table at the top of the tree
# (platforms) lists them, a row each. Sourced by the scripts that take
# --arch and by what else needs a platform's facts; platform() needs $root,
# the source tree.
#   platform_read NAME      sets platform_row[COLUMN] from NAME's row, "" for
#                           "-"; status 1 where no row is NAME
#   platform_names [COLUMN VALUE]
#                           prints the names of the rows (of those whose
#                           COLUMN is VALUE), one a line, in the table's order
#   platform_arches [--kind]
#                           the names that --arch takes, one a line; with
#                           --kind, a static build's says so: "armv6 (static)"
#   platform_choices        prints the lines it reads as a person reads a
#                           choice: "a, b or c"
#   platform ARCH           sets platform_deps (scripts/deps groups) and
#                           platform_cmake (configure arguments); ARCH "" is
#                           this machine's own build
#   platform_prepare ARCH   after the deps are in: builds what the platform
#                           needs beyond Debian's packages
platform_table=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/platforms
# The table's columns, as its heading line ("# name ...") names them; the
# last runs to the line's end.
read -ra platform_columns <<<"$(sed -n 's/^# \(name .*\)/\1/p' "$platform_table")"
declare -gA platform_row=()

platform_read() {
    local line values i last=$((${#platform_columns[@]} - 1))
    while read -r line; do
        [[ $line == [a-z]* ]] || continue
        read -ra values <<<"$line"
        [[ ${values[0]} == "$1" ]] || continue
        platform_row=()
        for ((i = 0; i < last; i++)); do
            platform_row[${platform_columns[i]}]=${values[i]}
        done
        platform_row[${platform_columns[last]}]=${values[*]:last}
        for i in "${!platform_row[@]}"; do
            [[ ${platform_row[$i]} != - ]] || platform_row[$i]=
        done
        return 0
    done <"$platform_table"
    return 1
}

# shellcheck disable=SC2120 # its callers, in other files, pass them
platform_names() {
    local line values i=0
    if (($#)); then
        while [[ ${platform_columns[i]-} != "$1" ]]; do
            ((++i < ${#platform_columns[@]})) || { echo "scripts/platform.sh: no column $1" >&2; return 2; }
        done
    fi
    while read -r line; do
        [[ $line == [a-z]* ]] || continue
        read -ra values <<<"$line"
        (($# == 0)) || [[ ${values[i]} == "$2" ]] || continue
        echo "${values[0]}"
    done <"$platform_table"
}

# shellcheck disable=SC2120 # its callers, in other files, pass them
platform_arches() {
    local name
    for name in $(platform_names); do
        platform_read "$name" && [[ ${platform_row[toolchain]} != native ]] || continue
        if [[ ${1-} == --kind && ${platform_row[toolchain]} == *-static ]]; then
            echo "$name (static)"
        else
            echo "$name"
        fi
    done
}

platform_choices() {
    local names=() list=
    mapfile -t names
    ((${#names[@]})) || return 0
    if ((${#names[@]} > 1)); then
        list=$(printf '%s, ' "${names[@]:0:${#names[@]}-1}")
        list="${list%, } or "
    fi
    echo "$list${names[-1]}"
}

platform() {
    platform_deps=(build)
    platform_cmake=()
    [[ -n $1 ]] || return 0
    if ! platform_read "$1" || [[ ${platform_row[toolchain]} == native ]]; then
        echo "unknown --arch '$1': $(platform_arches | platform_choices), or none for this machine" >&2
        return 2
    fi
    platform_deps+=("$1")
    platform_cmake=(--toolchain "$root/cmake/${platform_row[toolchain]}.cmake")
    [[ ${platform_row[toolchain]} != debian-cross ]] || platform_cmake+=(-DTALLY_DEB_ARCH="${platform_row[deb]}")
}

# What a toolchain needs built from Debian's sources (scripts/debian-source,
# which takes the platform's name).
platform_prepare() {
    local prefix libusb
    platform_read "$1" || return 0
    case ${platform_row[toolchain]} in
        mingw-w64)
            prefix=$("$root/scripts/debian-source" hidapi "$1") || return 1
            platform_cmake+=(-DTALLY_HIDAPI_PREFIX="$prefix")
            ;;
        armv6-static)
            libusb=$("$root/scripts/debian-source" libusb-1.0 "$1") &&
                prefix=$("$root/scripts/debian-source" hidapi "$1") || return 1
            platform_cmake+=(-DTALLY_STATIC_PREFIXES="$libusb;$prefix")
            ;;
    esac
}
