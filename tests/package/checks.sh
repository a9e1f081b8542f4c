# shellcheck shell=bash
# The package checks' shared harness. Sourced; needs $work, a scratch folder.
#   check NAME COMMAND...   runs COMMAND, prints ok or not ok and, on failure,
#                           what it said
#   checks_summary LABEL    prints the count; fails if any check failed
#   programs                the programs the packages ship, from the list at
#                           the top of the tree

: "${work:?checks.sh needs a scratch folder in work}"
# shellcheck disable=SC2034 # for the scripts that source this
mapfile -t programs < <(sed -n 's/^\([a-z][a-z-]*\) .*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../../programs")
passed=0
failed=0
check() {
    local name=$1
    shift
    if "$@" >"$work/out" 2>&1; then
        passed=$((passed + 1))
        echo "ok - $name"
    else
        failed=$((failed + 1))
        echo "not ok - $name"
        sed 's/^/    /' "$work/out"
    fi
}

checks_summary() {
    echo "$1: $passed passed, $failed failed"
    ((failed == 0))
}
