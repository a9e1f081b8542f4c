#!/usr/bin/env bash
# What scripts/test and .ci/run make of a stage that passes, one that fails,
# one that its step ends at its time-out and a guest that cannot run here
# (status 77 from tests/vm/boot), each by the verdict its step wrote, of a
# stage whose need failed, which no step ran, and which lines of a failed
# stage's log they show: the real scripts, CTest and the stage graph's own
# functions, in a copy of the harness whose graph holds such stages. A
# skipped guest is never counted as passed; the closing line keeps
# "N passed, N failed" first and says how many were skipped; CI, where
# every stage must run, fails on one.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=tests/lib/tap.sh
source "$here/lib/tap.sh"
command -v ctest >/dev/null || { echo "skipped: no ctest"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy=$work/tree
mkdir -p "$copy/tests"
cp -r "$root/scripts" "$root/.ci" "$root/VERSION" "$root/platforms" "$root/cmake" "$copy/"
cp -r "$root/tests/stages" "$root/tests/wine" "$root/tests/release" "$copy/tests/"
rm -rf "$copy/tests/stages/"*.log

# The graph's functions, and three stages of its kind.
sed '/^# Builds take a few cores each/,$d' "$root/tests/stages/CMakeLists.txt" >"$copy/tests/stages/CMakeLists.txt"
cat >>"$copy/tests/stages/CMakeLists.txt" <<'EOF'
tally_stage(passes "a stage that passes" "build" COMMAND passes)
tally_stage(fails "a stage that fails" "build" COMMAND fails)
tally_stage(no-qemu "a guest where QEMU cannot run" "build" COMMAND in_guest no_qemu)
tally_stage(quiet "a quiet failure, with no not ok" "build" COMMAND quiet)
tally_stage(early "a long log with an early not ok" "build" COMMAND early)
tally_stage(hangs "a stage that hangs" "build" TIMEOUT 1 COMMAND hangs)
tally_need(broken-need "a need that breaks" "build" COMMAND fails)
tally_stage(needy "a stage whose need broke" "build" NEEDS broken-need COMMAND passes)
EOF
cat >>"$copy/tests/stages/steps.sh" <<'EOF'
passes() { echo "ok - fine"; }
fails() { echo "not ok - broken"; return 1; }
no_qemu() { echo "tests/vm/boot: qemu-system-x86_64 with TCG cannot run here: skipped" >&2; return 77; }
quiet() { seq -f 'said %g' 70; return 3; }
early() { echo "ok - one"; echo "not ok - early"; seq -f 'evidence %g' 300; return 1; }
hangs() { sleep 30; }
EOF

# row NAME PATTERNS LINES STATUS CI_STATUS [ABSENT]: scripts/test PATTERNS
# (words) prints each of LINES (one a line, each a whole line of its output,
# its seconds read as 0, the closing line last) and none of ABSENT, and ends
# with STATUS; .ci/run ends with CI_STATUS.
row() {
    local name=$1 patterns=$2 lines=$3 want=$4 want_ci=$5 absent=${6-} status ci_status missing=() line
    # shellcheck disable=SC2086 # the patterns are words
    (cd "$copy" && TALLY_OTHER_RELEASE=off CI=true scripts/test $patterns) >"$work/out" 2>&1
    status=$?
    # shellcheck disable=SC2086
    (cd "$copy" && TALLY_OTHER_RELEASE=off CI=true bash .ci/run $patterns) >"$work/ci" 2>&1
    ci_status=$?
    # A stage's seconds are the machine's, not the verdict's: on a loaded
    # machine the no-op stages take a second, and their lines say so.
    sed -i -E 's/ (passed in|after) [0-9]+ s/ \1 0 s/' "$work/out"
    while IFS= read -r line; do
        grep -qxF -- "$line" "$work/out" || missing+=("$line")
    done <<<"$lines"
    [[ $(tail -n 1 "$work/out") == "${lines##*$'\n'}" ]] || missing+=("the closing line last")
    while IFS= read -r line; do
        [[ -z $line ]] || ! grep -qxF -- "$line" "$work/out" || missing+=("no line '$line'")
    done <<<"$absent"
    if ((status == want && ci_status == want_ci && ${#missing[@]} == 0)); then
        ok "$name"
    else
        not_ok "$name: status $status (expected $want), .ci/run's $ci_status (expected $want_ci), lacks: ${missing[*]/#/|}"
        sed 's/^/    | /' "$work/out"
        tail -n 3 "$work/ci" | sed 's/^/    ci | /'
    fi
}

row "a pass alone" passes "=== a stage that passes: passed in 0 s
stages: 1 passed, 0 failed" 0 0
row "a skipped guest is not a pass, and fails CI" "passes qemu" "=== a stage that passes: passed in 0 s
=== a guest where QEMU cannot run: skipped after 0 s: QEMU cannot run here
skipped, since they cannot run here: a guest where QEMU cannot run
stages: 1 passed, 0 failed, 1 skipped" 0 1
row "a failure beside a skipped guest" "passes fails qemu" "=== a stage that fails: FAILED (Failed) after 0 s
=== a guest where QEMU cannot run: skipped after 0 s: QEMU cannot run here
failed: a stage that fails; 
stages: 1 passed, 1 failed, 1 skipped" 1 1
# A failed stage's log is shown from its first "not ok" to its end, and past
# 160 lines from there, its first 100 and its last 60, which say how it
# ended; a log with no "not ok", its last 60 lines. One run, since each
# failed log is shown by its own rule.
row "each failed log from its first not ok, or its last 60 lines" "fails quiet early" "=== a quiet failure, with no not ok: FAILED (Failed) after 0 s
--- a stage that fails: lines 1 to 2 of build/stages/logs/fails.log, from its first 'not ok' to its end
    not ok - broken
    fails: status 1 after 0 s
--- a quiet failure, with no not ok: the last 60 lines of build/stages/logs/quiet.log
    said 12
    quiet: status 3 after 0 s
--- a long log with an early not ok: lines 2 to 101 of build/stages/logs/early.log, from its first 'not ok', and 244 to 303, its end
    not ok - early
    evidence 99
    [... lines 102 to 243 left out ...]
    evidence 242
    early: status 1 after 0 s
stages: 0 passed, 3 failed" 1 1 "    said 11
    ok - one
    evidence 100
    evidence 241"
row "a stage ended at its time-out" hangs "=== a stage that hangs: FAILED (Timeout) after 0 s
    tests/stages/step: hangs did not end within 1 s
stages: 0 passed, 1 failed" 1 1
# No step runs a stage whose need failed: CTest's Not Run says so.
row "a stage whose need failed is not run, and not counted as failed" broke "--- a need that breaks: FAILED after 0 s
=== a stage whose need broke: not run, because its need failed: a need that breaks
not run, because a need failed: a stage whose need broke
failed: a need that breaks; 
stages: 0 passed, 1 failed" 1 1

tap_summary
