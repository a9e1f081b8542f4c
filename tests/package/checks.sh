# shellcheck shell=bash
# The package checks' shared harness. Sourced; needs $work, a scratch folder.
#   check NAME COMMAND...   runs COMMAND, prints ok or not ok and, on failure,
#                           what it said
#   checks_summary LABEL    prints the count; fails if any check failed

: "${work:?checks.sh needs a scratch folder in work}"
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
