# shellcheck shell=bash
# What the host's starts of a guest share (tests/vm/e2e, seat, udev,
# wine-e2e, scripts/demo, bench/run): the files each hands tests/vm/boot,
# and the guest's console as a person reads it. Sourced.
#   guest_files                    the --file arguments gathered, for boot
#   guest_file SRC DEST            SRC, a file here, at DEST in the guest
#   guest_tools BUILD FOLDER [TOOL...]
#                                  the test's own tools from the build
#                                  folder BUILD into the guest's FOLDER:
#                                  TOOLs, or the virtual device and the
#                                  network peer (guest_tool_names)
#   guest_programs BUILD FOLDER    every program of the list (programs, at
#                                  the top of the tree) from BUILD into FOLDER
#   guest_quiet                    a filter: the console without the kernel's
#                                  lines and the result marker
guest_files=()
guest_tool_names=(tally-device tally-peer)
guest_list=$(dirname "${BASH_SOURCE[0]}")/../../programs

guest_file() { guest_files+=(--file "$1=$2"); }

guest_tools() {
    local build=$1 folder=$2 tool
    shift 2
    (($#)) || set -- "${guest_tool_names[@]}"
    for tool; do
        guest_file "$build/$tool" "$folder/$tool"
    done
}

guest_programs() {
    local names
    mapfile -t names < <(sed -n 's/^\([a-z][a-z-]*\) .*/\1/p' "$guest_list")
    ((${#names[@]})) || { echo "tests/lib/guest.sh: no programs in $guest_list" >&2; return 1; }
    guest_tools "$1" "$2" "${names[@]}"
}

guest_quiet() { grep -a --line-buffered -v -E '^\[ *[0-9]+\.[0-9]+\]|^TALLY-VM-EXIT:'; }
