#!/usr/bin/env bash
# The list of programs (programs) as the harness takes it: each row's folder
# builds it, and each file of its own that the shared harness sources defines
# the hooks named after the row that the harness calls, a row each: the
# file, the shell that sources it, and the kinds its hooks may be for. A row
# renamed, or a hook misspelt, would otherwise leave that program's checks
# out without a word.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=tests/lib/tap.sh
source "$root/tests/lib/tap.sh"

files=(
    "guest.sh     busybox-sh  e2e wine seat"   # tests/vm/guest/guest-lib.sh's program_cases
    "package.sh   bash        deb zip"         # tests/package/checks.sh's program_checks
    "installed.sh dash        installed"       # tests/release/installed.sh
)

# defines_hooks NAME FOLDER FILE SHELL KIND...: FILE, sourced alone by SHELL,
# runs nothing and defines at least one NAME_KIND.
defines_hooks() {
    local name=$1 folder=$2 file=$3 shell=$4 kind found=() out
    shift 4
    local path=$root/$folder/tests/$file
    local probe="for hook in $*; do command -v ${name//-/_}_\$hook >/dev/null && echo \$hook; done"
    # shellcheck disable=SC2086 # the shell's command, its words
    out=$(${shell/-/ } -c ". '$path' && { $probe; }" 2>&1 </dev/null) || { echo "$out"; return 1; }
    for kind in "$@"; do
        [[ $'\n'$out$'\n' == *$'\n'$kind$'\n'* ]] && found+=("$kind")
    done
    echo "${found[*]:-no hook}"
    [[ ${#found[@]} -gt 0 && $out == "$(printf '%s\n' "${found[@]}")" ]]
}

while read -r name folder; do
    tap_check "$name: its folder $folder/ builds it" test -f "$root/$folder/CMakeLists.txt"
    for row in "${files[@]}"; do
        read -r file shell kinds <<<"$row"
        [[ -f $root/$folder/tests/$file ]] || continue
        # shellcheck disable=SC2086 # the kinds, a word each
        tap_check "$name: $folder/tests/$file defines ${name//-/_}_KIND for one of: $kinds" \
            defines_hooks "$name" "$folder" "$file" "$shell" $kinds
    done
done < <(grep -E '^[a-z]' "$root/programs")
tap_summary programs
