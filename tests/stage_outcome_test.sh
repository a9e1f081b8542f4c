#!/usr/bin/env bash
# What scripts/test and .ci/run make of a stage that passes, one that fails
# and a guest that cannot run here (status 77 from tests/vm/boot): the real
# scripts, CTest and the stage graph's own functions, in a copy of the
# harness whose graph holds three such stages. A skipped guest is never
# counted as passed; the closing line keeps "N passed, N failed" first and
# says how many were skipped; CI, where every stage must run, fails on one.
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
cp -r "$root/scripts" "$root/.ci" "$copy/"
cp -r "$root/tests/stages" "$root/tests/wine" "$root/tests/release" "$copy/tests/"
rm -rf "$copy/tests/stages/"*.log

# The graph's functions, and three stages of its kind.
sed '/^# Builds take a few cores each/,$d' "$root/tests/stages/CMakeLists.txt" >"$copy/tests/stages/CMakeLists.txt"
cat >>"$copy/tests/stages/CMakeLists.txt" <<'EOF'
tally_stage(passes "a stage that passes" "build" COMMAND passes)
tally_stage(fails "a stage that fails" "build" COMMAND fails)
tally_stage(no-qemu "a guest where QEMU cannot run" "build" COMMAND in_guest no_qemu)
EOF
cat >>"$copy/tests/stages/steps.sh" <<'EOF'
passes() { echo "ok - fine"; }
fails() { echo "not ok - broken"; return 1; }
no_qemu() { echo "tests/vm/boot: qemu-system-x86_64 with TCG cannot run here: skipped" >&2; return 77; }
EOF

# row NAME PATTERNS LINES STATUS CI_STATUS: scripts/test PATTERNS (words)
# prints each of LINES (one a line, each a whole line of its output, its
# seconds read as 0, the closing line last), and ends with STATUS; .ci/run
# ends with CI_STATUS.
row() {
    local name=$1 patterns=$2 lines=$3 want=$4 want_ci=$5 status ci_status missing=() line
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

tap_summary
