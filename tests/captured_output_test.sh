#!/usr/bin/env bash
# The scripts whose standard output is read as a result (a path, a name)
# print that result alone, whatever the tools they run write. Each row runs
# one script with a fresh cache and, first in PATH, stand-ins for the tools
# it runs that chatter on standard output, as Debian 12's mke2fs does even
# with -q. Status 77 (skipped) where this user can make no Debian root
# (tests/release/root.sh says why).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=tests/release/root.sh
source "$here/release/root.sh"
# shellcheck source=tests/lib/tap.sh
source "$here/lib/tap.sh"
why=$(root_usable 2>&1) || { echo "skipped: $why"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stubs=$work/bin
mkdir -p "$stubs"
# mmdebstrap, writing its tarball on standard output: a root with the
# folders seat-root writes into, and chatter on standard error.
cat >"$stubs/mmdebstrap" <<'EOF'
#!/bin/sh
echo "I: running apt-get update..." >&2
tree=$(mktemp -d)
mkdir -p "$tree/etc/systemd/system/multi-user.target.wants" "$tree/var/cache/apt/archives" "$tree/dev"
tar -c -C "$tree" .
rm -rf "$tree"
EOF
cat >"$stubs/mke2fs" <<'EOF'
#!/bin/sh
for arg; do case $arg in *.img.new) image=$arg ;; esac; done
echo "Creating regular file $image"
: >"$image"
EOF
chmod +x "$stubs"/*

suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
case $suite in bookworm) other=trixie other_name="Debian 13" ;; *) other=bookworm other_name="Debian 12" ;; esac
upstream=$(dpkg-query -W -f='${source:Version}' "libhidapi-dev:$(dpkg --print-architecture)" 2>/dev/null)
upstream=${upstream#*:}
upstream=${upstream%-*}

# row NAME EXPECTED COMMAND...: COMMAND's standard output is EXPECTED, one line.
row() {
    local name=$1 expected=$2 out status
    shift 2
    out=$(PATH="$stubs:$PATH" TALLY_VM_CACHE="$work/cache" "$@" 2>"$work/stderr")
    status=$?
    if ((status == 0)) && [[ $out == "$expected" ]]; then
        ok "$name"
    else
        not_ok "$name: status $status, standard output:"
        printf '    %s\n' "$out"
        sed 's/^/    stderr: /' "$work/stderr" | tail -n 20
    fi
}

row "seat-root, making the root" "$work/cache/seat-root-$suite-$(dpkg --print-architecture).img" "$root/tests/vm/seat-root"
row "seat-root, the cached root" "$work/cache/seat-root-$suite-$(dpkg --print-architecture).img" "$root/tests/vm/seat-root"
mkdir -p "$work/cache/hidapi-$upstream-win64"
touch "$work/cache/hidapi-$upstream-win64/.complete"
row "debian-source, a cached build" "$work/cache/hidapi-$upstream-win64" \
    "$root/scripts/debian-source" hidapi win64
row "release/run dir" "$work/cache/debian-$other" "$root/tests/release/run" dir
row "release/run name" "$other_name" "$root/tests/release/run" name

tap_summary
