#!/usr/bin/env bash
# root_mapped (tests/release/root.sh), which root_foreign makes a foreign
# root's namespace with, maps the ids of the namespace it runs in: one whose
# ids below 65536 are one line of its map (the machine's own), and one split
# as an ordinary user's is (that user's id for 0, the subordinate ids after
# it), as where the other release's root runs for an ordinary user; there
# one line "0 0 65536" is refused, since the kernel maps a line within one
# of the parent's. Each row: where root_mapped runs, and the map its
# namespace must have. The rows run where they can: in this namespace when
# it is of the row's kind, in one made for the row when it is not.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/release/root.sh
source "$here/release/root.sh"
# shellcheck source=tests/lib/tap.sh
source "$here/lib/tap.sh"

# Whether this namespace's ids below 65536 are one line of its map, or more.
lines=$(awk '$1 < 65536' /proc/self/uid_map | wc -l)

# in_one CMD: CMD in a namespace whose ids are one line: this one, or none.
in_one() {
    ((lines == 1 && $(id -u) == 0)) || { echo "skip: this is no root whose ids are one line of its map"; return; }
    "$@"
}
# in_split CMD: CMD in a namespace split as an ordinary user's: this one; or,
# for root, one behind a gate as root_mapped's, with that map; or, for a
# user, their own.
in_split() {
    if ((lines > 1 && $(id -u) == 0)); then
        "$@"
    elif (($(id -u) == 0)); then
        (
            # In one write, as the kernel takes a map.
            root_own_map() { awk 'BEGIN { print "0 0 1"; print "1 100000 65535" }'; }
            root_mapped "$@"
        )
    elif unshare --user --map-auto --map-root-user true 2>/dev/null; then
        unshare --user --map-auto --map-root-user "$@"
    else
        echo "skip: this user has no namespace of subordinate ids here (root_usable says why)"
    fi
}

row() {
    local name=$1 where=$2 want=$3 got
    # The new namespace's map, its lines joined by ";", its columns by a space.
    # shellcheck disable=SC2016 # the inner shell's own
    got=$("$where" bash -c 'source "$0" && root_mapped cat /proc/self/uid_map' "$here/release/root.sh" 2>&1 |
        awk '{ $1 = $1; print }' | paste -s -d ';')
    if [[ $got == skip:* ]]; then
        ok "$name # $got"
    elif [[ $got == "$want" ]]; then
        ok "$name: $want"
    else
        not_ok "$name: '$got', expected '$want'"
    fi
}

row "from a namespace whose ids are one line" in_one "0 0 65536"
row "from a namespace split as an ordinary user's" in_split "0 0 1;1 1 65535"

tap_summary
