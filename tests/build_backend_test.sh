#!/usr/bin/env bash
# scripts/build's back end does not stick: in a copy of the source whose
# build/ was configured for libusb (as an older scripts/build left it), a
# libusb build goes to build-libusb/, and a plain scripts/build after it
# links build/tally-send, what `cmake --install build` installs, against
# hidapi's hidraw back end. Status 77 (skipped) outside a git checkout.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=tests/lib/tap.sh
source "$here/lib/tap.sh"
files=$(git -C "$root" ls-files --cached --others --exclude-standard 2>/dev/null) ||
    { echo "skipped: not a git checkout"; exit 77; }
work=$(mktemp -d)
copy=$(mktemp)
trap 'rm -rf "$work" "$copy"' EXIT
# The copy goes through a file: a tar that reads a pipe stops at the end
# marker, and the writer's last record would meet a closed pipe.
(cd "$root" && while IFS= read -r f; do [[ -f $f ]] && printf '%s\0' "$f"; done <<<"$files" |
    tar --null -T - -cf "$copy") && tar -C "$work" -xf "$copy" ||
    { not_ok "the copy of the source"; exit 1; }

needed() { readelf -d "$work/$1/tally-send" | sed -n 's/.*Shared library: \[\(libhidapi[^]]*\)\].*/\1/p'; }
step() {
    local name=$1 dir=$2 want=$3 got
    shift 3
    if ! (cd "$work" && "$@") >"$work/log" 2>&1; then
        not_ok "$name: $* failed"
        sed 's/^/    /' "$work/log" | tail -n 20
        return
    fi
    got=$(needed "$dir")
    if [[ $got == "$want"* ]]; then
        ok "$name: $dir/tally-send needs $got"
    else
        not_ok "$name: $dir/tally-send needs '$got', not $want"
    fi
}
libusb_in_build() {
    cmake -S . -B build -DTALLY_HID_BACKEND=libusb -DTALLY_BUILD_TESTS=OFF -DTALLY_BUILD_DEVICE=OFF &&
        cmake --build build -j "$(nproc)"
}
step "build/ left configured for libusb" build libhidapi-libusb libusb_in_build
step "scripts/build -DTALLY_HID_BACKEND=libusb builds in build-libusb/" build-libusb libhidapi-libusb \
    scripts/build -DTALLY_HID_BACKEND=libusb -DTALLY_BUILD_DEVICE=OFF
step "a plain scripts/build after it gives the hidraw build in build/" build libhidapi-hidraw \
    scripts/build -DTALLY_BUILD_DEVICE=OFF
tap_summary
