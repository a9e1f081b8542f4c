# shellcheck shell=sh
# The count of a test's checks and the lines that tell them, one form for
# every test of the harness, in whichever shell runs it: bash on the host,
# busybox sh in the guests, the other release's sh in its root. Sourced;
# POSIX sh alone, so that all three read it alike. scripts/test, the stage
# logs and the harness's own tests read these lines: their form stays.
#   ok TEXT...             a pass: prints "ok - TEXT"
#   not_ok TEXT...         a failure: prints "not ok - TEXT"
#   tap_check NAME CMD...  runs CMD (a function too, in this shell), its
#                          output kept aside: ok NAME, or not ok NAME and
#                          then that output, each line behind four spaces
#   tap_summary [LABEL]    prints "LABEL: N passed, N failed" ("N passed,
#                          N failed" with no LABEL); status 0 when nothing
#                          failed, 1 otherwise
# The names it keeps for itself begin with tap_.
tap_passed=0
tap_failed=0

# tap_say LINE: LINE on standard output, written by a process of its own.
# busybox sh, the guests' shell, takes SIGCHLD without SA_RESTART: a write
# of its own that waits for room, as on a guest's serial console under TCG,
# ends in EINTR when a child of the script ends, and its printf drops the
# line, which the count still holds. cat has no children to hear of, and
# writes all it reads.
tap_say() { printf '%s\n' "$1" | cat; }

ok() {
    tap_passed=$((tap_passed + 1))
    tap_say "ok - $*"
}

not_ok() {
    tap_failed=$((tap_failed + 1))
    tap_say "not ok - $*"
}

tap_check() {
    tap_name=$1
    shift
    tap_out=$(mktemp "${TMPDIR:-/tmp}/tap.XXXXXX") || { not_ok "$tap_name: no file for its output"; return; }
    if "$@" >"$tap_out" 2>&1; then
        ok "$tap_name"
    else
        not_ok "$tap_name"
        sed 's/^/    /' "$tap_out"
    fi
    rm -f "$tap_out"
}

tap_summary() {
    tap_say "${1:+$1: }$tap_passed passed, $tap_failed failed"
    [ "$tap_failed" -eq 0 ]
}
