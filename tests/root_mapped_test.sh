#!/usr/bin/env bash
# root_mapped (tests/release/root.sh), which root_foreign makes a foreign
# root's namespace with, maps the ids of the namespace it runs in: from the
# machine's own, and from one whose map is split as an ordinary user's is
# (that user's id for 0, the subordinate ids after it), as where the other
# release's root runs for an ordinary user; there one line "0 0 65536" is
# refused, since the kernel maps a line within one of the parent's. Each
# row: where root_mapped runs, and the map its namespace must have.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/release/root.sh
source "$here/release/root.sh"

# CMD in a namespace split as an ordinary user's: as root, a gate as
# root_mapped's own, with that split map; as a user, their own.
in_split() {
    if (($(id -u) != 0)); then
        unshare --user --map-auto --map-root-user "$@"
        return
    fi
    (
        # In one write, as the kernel takes a map.
        root_own_map() { awk 'BEGIN { print "0 0 1"; print "1 100000 65535" }'; }
        root_mapped "$@"
    )
}
here_too() { "$@"; }

passed=0
failed=0
skipped=0
row() {
    local name=$1 where=$2 want=$3 got
    local why=
    if (($(id -u) != 0)); then
        if [[ $where == here_too ]]; then
            why="only root maps its own namespace's ids"
        elif ! unshare --user --map-auto --map-root-user true 2>/dev/null; then
            why="this user has no namespace of subordinate ids here (root_usable says why)"
        fi
    fi
    if [[ -n $why ]]; then
        skipped=$((skipped + 1))
        echo "ok - $name # skip: $why"
        return
    fi
    # The new namespace's map, its lines joined by ";", its columns by a space.
    # shellcheck disable=SC2016 # the inner shell's own
    got=$("$where" bash -c 'source "$0" && root_mapped cat /proc/self/uid_map' "$here/release/root.sh" 2>&1 |
        awk '{ $1 = $1; print }' | paste -s -d ';')
    if [[ $got == "$want" ]]; then
        passed=$((passed + 1))
        echo "ok - $name: $want"
    else
        failed=$((failed + 1))
        echo "not ok - $name: '$got', expected '$want'"
    fi
}

row "the machine's namespace" here_too "0 0 65536"
row "a namespace split as an ordinary user's" in_split "0 0 1;1 1 65535"

echo "$passed passed, $failed failed, $skipped skipped"
((failed == 0))
