#!/usr/bin/env bash
# root_close_inherited (tests/release/root.sh) leaves mmdebstrap only
# standard input, output and error, whatever the caller holds: mmdebstrap
# names its own descriptors to apt through dash, which takes none above 9,
# so a caller's descriptors in 3 to 9 made it fail ("Bad fd number").
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/release/root.sh
source "$here/release/root.sh"
# shellcheck source=tests/lib/tap.sh
source "$here/lib/tap.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# row NAME OPEN...: with descriptors OPEN open, a command started after
# root_close_inherited, under set -e as its callers run, has 0, 1 and 2
# alone, and its standard error is still the caller's: mmdebstrap's log.
row() {
    local name=$1 got said
    shift
    got=$(
        exec 2>"$work/err"
        set -e
        for fd in "$@"; do eval "exec $fd>/dev/null"; done
        root_close_inherited
        echo "said" >&2
        exec ls /proc/self/fd
    )
    got=$(echo "$got" | sort -n | tr '\n' ' ')
    said=$(cat "$work/err")
    # ls's own descriptor for the folder it reads comes after 2.
    if [[ $got == "0 1 2 3 " && $said == said ]]; then
        ok "$name"
    else
        not_ok "$name: the command had $got, and its standard error got '$said'"
    fi
}

row "a caller's descriptors 3 to 9" 3 4 5 6 7 8 9
row "a caller's locks, which bash numbers from 10" 10 11 12
row "none" 

tap_summary
