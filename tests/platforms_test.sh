#!/usr/bin/env bash
# The table of platforms (platforms) as its readers take it: a row each,
# the shell's reader (scripts/platform.sh) and CMake's (cmake/platforms.cmake)
# give every column alike, the last with its spaces and "-" as none; the
# toolchain is native or a file of cmake/; and a row that names a guest has
# its entry in tests/vm/kernel, where one that names none is refused.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=tests/vm/kernel
source "$root/tests/vm/kernel"
# shellcheck source=tests/lib/tap.sh
source "$root/tests/lib/tap.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# CMake's reading of one row, a column a line.
cat >"$work/row.cmake" <<EOF
include($root/cmake/platforms.cmake)
foreach(column IN LISTS tally_platform_columns)
    tally_platform_field(value \${NAME} \${column})
    message("\${column}=\${value}")
endforeach()
EOF

# row NAME CHECK TEXT: CHECK, a function below, holds for the platform NAME.
row() { tap_check "$1: $3" "$2" "$1"; }
readers_agree() {
    local column shell
    platform_read "$1" || { echo "the shell's reader finds no row"; return 1; }
    shell=$(for column in "${platform_columns[@]}"; do echo "$column=${platform_row[$column]}"; done)
    diff <(echo "$shell") <(cmake -DNAME="$1" -P "$work/row.cmake" 2>&1)
}
toolchain_exists() {
    platform_read "$1"
    local toolchain=${platform_row[toolchain]}
    echo "toolchain: $toolchain"
    [[ $toolchain == native || -f $root/cmake/$toolchain.cmake ]]
}
guest_entry() {
    platform_read "$1"
    local guest=${platform_row[guest]} status
    vm_machine "$1"
    status=$?
    echo "guest group '$guest', vm_machine status $status"
    if [[ -n $guest ]]; then ((status == 0)); else ((status == 2)); fi
}

mapfile -t names < <(platform_names)
((${#names[@]} > 0)) || { echo "not ok - platforms holds no row"; exit 1; }
duplicates=$(printf '%s\n' "${names[@]}" | sort | uniq -d)
if [[ -z $duplicates ]]; then
    ok "each row has a name of its own"
else
    not_ok "names on more than one row: $duplicates"
fi
for name in "${names[@]}"; do
    row "$name" readers_agree "the shell's and CMake's readers give each column alike"
    row "$name" toolchain_exists "its toolchain is native or a file of cmake/"
    row "$name" guest_entry "a guest's group has its entry in tests/vm/kernel, and no group none"
done

tap_summary
