#!/usr/bin/env bash
# root_unpack (tests/release/root.sh) reads the tarball's stream to its end,
# so that its writer never meets a closed pipe, whatever the writer still
# has to write once the archive's end marker has gone by; and it still fails
# where tar does. Each row is a writer piped into root_unpack, as
# root_tarball is piped into it, and says what the pipe must end with.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/release/root.sh
source "$here/release/root.sh"
# shellcheck source=tests/lib/tap.sh
source "$here/lib/tap.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A small root: two files, and a device folder that is left out.
mkdir -p "$work/src/etc" "$work/src/dev"
echo tally-guest >"$work/src/etc/hostname"
head -c 300000 /dev/urandom >"$work/src/etc/blob"
echo node >"$work/src/dev/null"
archive() { tar -c -f - -C "$work/src" "$@" .; }

# The writers. mmdebstrap's ends with the zero blocks of its last record;
# the last writer's tail comes a second after the archive, well after a
# tar that reads only to the end marker has gone.
plain() { archive; }
big_records() { archive -b 8192; }
late_tail() { archive; sleep 1; head -c 65536 /dev/zero; }
not_a_tarball() { head -c 65536 /dev/urandom; }

# row NAME WRITER WANT: WANT is "unpacked" (writer and unpack end with 0, the
# files are there, dev/ holds nothing) or "fails" (the unpack fails, and the
# writer still ends with 0).
row() {
    local name=$1 writer=$2 want=$3 dir=$work/out statuses got
    rm -rf "$dir"
    mkdir "$dir"
    "$writer" | root_unpack "$dir" 2>"$work/err"
    statuses=${PIPESTATUS[*]}
    if [[ $statuses == "0 0" ]] && cmp -s "$work/src/etc/blob" "$dir/etc/blob" &&
        [[ $(cat "$dir/etc/hostname") == tally-guest && -z $(ls -A "$dir/dev" 2>/dev/null) ]]; then
        got=unpacked
    elif [[ ${statuses% *} == 0 && ${statuses#* } != 0 ]]; then
        got=fails
    else
        got="writer and unpack ended with $statuses"
    fi
    if [[ $got == "$want" ]]; then
        ok "$name: $want"
    else
        not_ok "$name: $got, expected $want"
        sed 's/^/    /' "$work/err"
    fi
}

row "tar's own records" plain unpacked
row "4 MiB records" big_records unpacked
row "a tail that comes late" late_tail unpacked
row "not a tarball" not_a_tarball fails

tap_summary
