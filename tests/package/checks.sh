# shellcheck shell=bash
# What the package checks share. Sourced.
#   tap_check NAME COMMAND...  runs COMMAND, prints ok or not ok and, on
#                              failure, what it said (tests/lib/tap.sh)
#   tap_summary LABEL          prints the count; fails if any check failed
#   programs                   the programs the packages ship, from the list
#                              at the top of the tree
#   program_checks_read        sources each program's own package checks,
#                              its folder's tests/package.sh, which only
#                              define: hooks NAME_KIND (tally_serve_deb),
#                              and what they add to the shared checks,
#                              appending to the arrays below (a declare of
#                              their own would be the function's alone)
#   program_checks KIND        runs each program's hook for KIND (deb, zip)
#                              where its file has one
#   package_files              what the programs' files add to what the
#                              Debian package holds, paths under its root
#   windows_imports_also       what they let an exe import beyond the DLLs
#                              of every Windows, by program; several DLLs
#                              are separated by ";"
# shellcheck source=tests/lib/tap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/tap.sh"
checks_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
programs=()
program_folders=()
while read -r checks_name checks_folder; do
    programs+=("$checks_name")
    program_folders+=("$checks_folder")
done < <(grep -E '^[a-z]' "$checks_top/programs")

# shellcheck disable=SC2034 # for the programs' files and the checks
package_files=()
# shellcheck disable=SC2034
declare -A windows_imports_also=()
program_checks_read() {
    local folder
    for folder in "${program_folders[@]}"; do
        # shellcheck disable=SC1090 # each program's, by the list
        [[ ! -f $checks_top/$folder/tests/package.sh ]] || source "$checks_top/$folder/tests/package.sh"
    done
}
program_checks() {
    local name hook
    for name in "${programs[@]}"; do
        hook=${name//-/_}_$1
        [[ $(type -t "$hook") != function ]] || "$hook"
    done
}
