#!/usr/bin/env bash
# The one lock of this project's apt calls (scripts/apt-lock.sh): an update,
# which removes the caches that other apt runs are writing, waits for every
# call that holds the lock; calls that share it do not wait for each other.
# Each row holds the lock as one apt run there would, starts the other
# through the real scripts/deps or apt_locked with a stand-in apt-get, and
# tells a wait by the kernel's list of blocked locks (/proc/locks), never by
# how long it took.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
work=$(mktemp -d)
holder=
cleanup() {
    [[ -z $holder ]] || kill "$holder" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

export TALLY_APT_LOCK=$work/lock
# shellcheck source=scripts/apt-lock.sh
source "$root/scripts/apt-lock.sh"
# shellcheck source=tests/lib/tap.sh
source "$here/lib/tap.sh"
apt_lock_made
inode=$(stat -c %i "$apt_lock")
calls=$work/calls
mkdir "$work/bin"
printf '#!/bin/sh\necho "apt-get $*" >>"%s"\n' "$calls" >"$work/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/apt-get" "$work/bin/sudo"
export PATH=$work/bin:$PATH

blocked() { grep -qE "^[0-9]+: -> FLOCK .*:$inode " /proc/locks; }

# row NAME HOLD WANT -- CMD...: while another process holds the lock (HOLD
# exclusive or shared), CMD waits for it (WANT waits) or runs at once (WANT
# runs); either way it has called apt-get once the lock is given back.
row() {
    local name=$1 hold=$2 want=$3 pid got status
    shift 4
    : >"$calls"
    rm -f "$work/held" "$work/release"
    mkfifo "$work/release"
    flock "--$hold" "$apt_lock" sh -c ': >"$1/held"; read -r _ <"$1/release"' sh "$work" &
    holder=$!
    until [[ -e $work/held ]]; do sleep 0.05; done
    "$@" >"$work/out" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null && ! blocked; do sleep 0.05; done
    got=runs
    blocked && got=waits
    local before
    before=$(cat "$calls")
    echo >"$work/release"
    wait "$holder"
    holder=
    wait "$pid"
    status=$?
    if [[ $got == "$want" && $status == 0 && ($want == runs || -z $before) && -s $calls ]]; then
        ok "$name"
    else
        not_ok "$name: it $got (want $want), status $status, apt-get called before the lock was given back: '$before'"
        sed 's/^/    /' "$work/out"
    fi
}

row "an update waits for an install that shares the lock" shared waits -- "$root/scripts/deps" --update
row "an update waits for another that holds it alone" exclusive waits -- "$root/scripts/deps" --update
row "an apt-get download beside an install runs at once" shared runs -- apt_locked shared apt-get download x
row "an install waits for an update" exclusive waits -- apt_locked shared apt-get install x

tap_summary "apt lock"
