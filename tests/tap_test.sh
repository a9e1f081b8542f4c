#!/usr/bin/env bash
# The harness's count of checks (tests/lib/tap.sh) prints the same lines and
# ends with the same status under each shell that sources it: bash on the
# host, dash (as shellcheck reads the guests' scripts) and busybox sh in the
# guests. Each row is a script that sources it, run under every shell, with
# the whole standard output and the status that script must give.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/tap.sh
source "$here/lib/tap.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
shells=("bash" "dash" "busybox sh")

# row NAME SCRIPT STDOUT STATUS: under each shell, SCRIPT (after the
# helper, sourced) prints STDOUT, all of it, and ends with STATUS; TMPDIR
# is an empty folder, which it leaves empty.
row() {
    local name=$1 script=$2 want=$3 want_status=$4 shell out status left
    for shell in "${shells[@]}"; do
        rm -rf "$work/tmp"
        mkdir "$work/tmp"
        printf '. "%s"\n%s\n' "$here/lib/tap.sh" "$script" >"$work/script"
        # shellcheck disable=SC2086 # the shell's command, its words
        out=$(TMPDIR=$work/tmp $shell "$work/script" 2>"$work/err")
        status=$?
        left=$(ls -A "$work/tmp")
        if [[ $out == "$want" && $status == "$want_status" && -z $left && ! -s $work/err ]]; then
            ok "$shell: $name"
        else
            not_ok "$shell: $name: status $status (want $want_status), files left: '$left'"
            printf '%s\n' "$out" | sed 's/^/    stdout: /'
            sed 's/^/    stderr: /' "$work/err"
        fi
    done
}

row "passes and the labelled summary" 'ok one; ok "two words" here; tap_summary unit' \
    $'ok - one\nok - two words here\nunit: 2 passed, 0 failed' 0
row "a failure fails the summary, which has no label" 'ok a; not_ok "b:" c; tap_summary' \
    $'ok - a\nnot ok - b: c\n1 passed, 1 failed' 1
row "nothing checked passes" 'tap_summary none' 'none: 0 passed, 0 failed' 0
row "the text as given: a leading dash, backslashes, a percent sign" \
    "ok '-n \\t 100% \\\\'; not_ok '-e %s'; tap_summary" \
    $'ok - -n \\t 100% \\\\\nnot ok - -e %s\n1 passed, 1 failed' 1
row "tap_check: a pass keeps its command's output back" \
    'chatty() { echo out; echo err >&2; }; tap_check "quiet pass" chatty; tap_summary' \
    $'ok - quiet pass\n1 passed, 0 failed' 0
row "tap_check: a failure shows its command's output, indented" \
    'broken() { echo first; echo second >&2; return 3; }; tap_check "loud failure" broken; tap_summary' \
    $'not ok - loud failure\n    first\n    second\n0 passed, 1 failed' 1
row "tap_check runs its command in this shell" \
    'keep() { kept=yes; }; tap_check "sets a variable" keep; ok "kept: $kept"; tap_summary' \
    $'ok - sets a variable\nok - kept: yes\n2 passed, 0 failed' 0
row "tap_check runs a program with its arguments" \
    'tap_check "true" true; tap_check "test 1 = 2" test 1 = 2; tap_summary' \
    $'ok - true\nnot ok - test 1 = 2\n1 passed, 1 failed' 1

# A line that waits for room on a slow console (a guest's serial line under
# TCG) while a child of the script ends: busybox sh takes SIGCHLD without
# SA_RESTART, so a write of its own would end in EINTR and the line be lost,
# though counted. Here the pipe is full (64 KiB that nothing reads for a
# second) when the line is written, and the child ends within that second.
head -c 65536 /dev/zero >"$work/fill"
for shell in "${shells[@]}"; do
    printf '. "%s"\n(sleep 0.3) &\nhead -c 65536 "%s"\nok "after the child"\nwait\ntap_summary\n' \
        "$here/lib/tap.sh" "$work/fill" >"$work/script"
    # shellcheck disable=SC2086 # the shell's command, its words
    out=$($shell "$work/script" 2>"$work/err" | { sleep 1; cat; } | tr -d '\0')
    if [[ $out == $'ok - after the child\n1 passed, 0 failed' && ! -s $work/err ]]; then
        ok "$shell: a line whole when a child ends while it waits for room"
    else
        not_ok "$shell: a line that waited for room while a child ended: stdout '$out'"
        sed 's/^/    stderr: /' "$work/err"
    fi
done

tap_summary "tap.sh"
