#!/usr/bin/env bash
# What is made once under a lock (tests/lib/once.sh): a second run waits
# for the first and finds the thing made, a making that fails leaves no
# stamp and gives the lock back, and a wait ends at its bound naming the
# lock. Each row is a script that sources the helper, with the standard
# output and the status it must give. A wait is told by the waiter's own word
# that it waits, never by how long it took, nor by the kernel's list of
# locks: /proc/locks leaves out the locks of processes outside its PID
# namespace, as in the other release's root, where the run was seen to
# wait for that list for good.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/tap.sh
source "$here/lib/tap.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The rows' own tools: made (the stamp is there), make (counts a making,
# then writes the stamp), said FILE (FILE, a waiter's standard error, says
# that it waits), and soon CMD... (CMD holds within a minute of polls, so
# that a row whose waiter never comes fails rather than hangs).
cat >"$work/tools.sh" <<'TOOLS'
source "$ONCE"
lock=$WORK/lock
stamp=$WORK/stamp
made() { [[ -f $stamp ]]; }
make() { echo making >>"$WORK/makings"; touch "$stamp"; }
said() { grep -q "waiting for $lock" "$1" 2>/dev/null; }
soon() {
    local _
    for _ in $(seq 1200); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}
makings() { cat "$WORK/makings" 2>/dev/null | wc -l; }
TOOLS

# row NAME STATUS STDOUT SCRIPT: SCRIPT, in bash after the tools, prints
# STDOUT and ends with STATUS.
row() {
    local name=$1 want_status=$2 want=$3 out status
    rm -rf "$work/row"
    mkdir "$work/row"
    out=$(cd "$work/row" && ONCE=$here/lib/once.sh WORK=$work/row \
        bash -c "source '$work/tools.sh'; $4" 2>"$work/err")
    status=$?
    if [[ $status == "$want_status" && $out == "$want" ]]; then
        ok "$name"
    else
        not_ok "$name: status $status (want $want_status)"
        printf '%s\n' "$out" | sed 's/^/    stdout: /'
        sed 's/^/    stderr: /' "$work/err"
    fi
}

row "made already: nothing made, no lock taken" 0 "0 no lock" \
    'touch "$stamp"; once "$lock" made make; echo "$(makings) $([[ -e $lock ]] && echo lock || echo no lock)"'
row "not made: made once, the stamp written, the lock given back" 0 "1 free" \
    'once "$lock" made make && made && exec {fd}>"$lock" && flock -n "$fd" && echo "$(makings) free"'
# The first is known to hold the lock once its making has begun ("inside"):
# the lock's file is there before its flock is, and a second run started
# in between took the lock itself (seen on 2 loaded cores). The go-ahead's
# FIFO is held open both ways, so that a first that never reads it fails
# the row rather than leaving its writer waiting for good.
row "a second run waits for the first, then finds it made" 0 "waited 1 0 0" '
    mkfifo go
    exec {go}<>go
    slow() { touch inside; read -r _ <go; make; }
    once "$lock" made slow & first=$!
    soon test -e inside
    once "$lock" made make 2>err & second=$!
    soon said err
    echo >&"$go"
    wait "$first"; a=$?; wait "$second"; b=$?
    said err && echo "waited $(makings) $a $b"'
row "a making that fails: its status, no stamp, the lock given back" 3 "0 free" '
    broken() { return 3; }
    once "$lock" made broken; status=$?
    exec {fd}>"$lock" && flock -n "$fd" && echo "$(makings) free"
    exit "$status"'
row "under set -e a failing step ends the script before the stamp" 1 "" '
    set -e
    halfway() { false; touch "$stamp"; }
    once "$lock" made halfway
    echo "went on"'
row "the wait ends at once_wait, naming the lock" 75 "held" '
    exec {held}>"$lock"; flock "$held"
    once_wait=1
    (exec {held}>&-; once_lock "$lock" 2>err); status=$?
    grep -q "$lock was held by another for 1 s" err && echo held
    exit "$status"'
row "now: a held lock fails at once, silently" 75 "" '
    exec {held}>"$lock"; flock "$held"
    (exec {held}>&-; once_lock "$lock" now 2>err); status=$?
    [[ -s err ]] || exit "$status"'
row "shared: two holders at once; an exclusive one waits for them" 0 $'shared\nwaits' '
    once_lock "$lock" shared && (once_lock "$lock" shared && echo shared)
    (exec {once_fd}>&-; once_lock "$lock" 2>err) & other=$!
    soon said err
    once_unlock; wait "$other" && said err && echo waits'
row "the descriptor is above those a tool names by number (0 to 9)" 0 "above 9" \
    'once_lock "$lock" && ((once_fd > 9)) && [[ -e /proc/self/fd/$once_fd ]] && echo "above 9"'

tap_summary "once.sh"
