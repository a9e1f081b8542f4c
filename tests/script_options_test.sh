#!/usr/bin/env bash
# The user-facing scripts read their options alike (scripts/options.sh):
# in any order among the other arguments, --help and -h print the usage and
# do nothing else, an unknown option is status 2 with the usage on standard
# error. Each row runs a script in a copy of scripts/ whose tools are
# stand-ins that log their calls (cmake, cpack, scripts/deps, the guest's
# boot), and checks the status, the output and what was called.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=tests/lib/tap.sh
source "$here/lib/tap.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree=$work/tree
mkdir -p "$tree/scripts" "$tree/tests/vm" "$work/bin"
cp "$root"/scripts/* "$tree/scripts/"
# scripts/test reads its stages from their graph, with the real cmake, and
# sources what it ends Wine with; the scripts and the graph read the table
# of platforms.
cp -r "$root/tests/stages" "$root/tests/wine" "$tree/tests/"
cp "$root/VERSION" "$root/platforms" "$tree/"
mkdir -p "$tree/cmake"
cp "$root/cmake/platforms.cmake" "$tree/cmake/"
calls=$work/calls
stub() {
    local file=$1
    shift
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "${file##*/}" "$calls" >"$file"
    printf '%s\n' "$@" >>"$file"
    chmod +x "$file"
}
stub "$tree/scripts/deps"
stub "$tree/scripts/debian-source" 'echo /nonexistent'
stub "$tree/tests/vm/boot"
# scripts/demo names the guest's files through what the guests' starts share.
cp -r "$root/tests/lib" "$tree/tests/"
# A configure leaves the cache that scripts/package reads; cpack the package.
stub "$work/bin/cmake" 'prev=; for a; do [ "$prev" = -B ] && mkdir -p "$a" &&
    printf "TALLY_VERSION:STRING=%s\n" "$(cat VERSION)" >"$a/CMakeCache.txt"; prev=$a; done'
version=$(<"$root/VERSION")
export stub_version=$version
stub "$work/bin/cpack" 'touch "tally-send_${stub_version}_${DEB_HOST_ARCH}.deb"'

# row NAME STATUS STDOUT STDERR CALLED -- SCRIPT ARG...: the script ends with
# STATUS; its standard output, its standard error and the calls it made
# (one "tool args" line each) match the globs STDOUT, STDERR and CALLED.
row() {
    local name=$1 want_status=$2 want_out=$3 want_err=$4 want_calls=$5 out err status called
    shift 6
    : >"$calls"
    out=$(cd "$tree" && PATH="$work/bin:$PATH" SOURCE_DATE_EPOCH=0 TALLY_OTHER_RELEASE=off "$@" 2>"$work/err")
    status=$?
    err=$(cat "$work/err")
    called=$(cat "$calls")
    # shellcheck disable=SC2053 # the expectations are globs
    if [[ $status == "$want_status" && $out == $want_out && $err == $want_err && $called == $want_calls ]]; then
        ok "$name"
    else
        not_ok "$name: status $status (want $want_status)"
        printf '    stdout: %s\n' "$out"
        printf '    stderr: %s\n' "$err"
        printf '    calls:  %s\n' "$called"
    fi
}

# Each script, with an argument of the kind it takes besides its options.
for row in "build -DX=1" "package -DX=1" "release -DX=1" "demo 1" "test shellcheck"; do
    script=${row% *}
    usage="usage: scripts/$script *-h, --help*"
    row "$script --help: the usage, and nothing done" 0 "$usage" "" "" -- "scripts/$script" --help
    row "$script -h after ${row#* }: the usage, and nothing done" 0 "$usage" "" "" -- \
        "scripts/$script" "${row#* }" -h
    row "$script --bogus: status 2, the usage on standard error, nothing done" 2 "" \
        "scripts/$script: unknown option '--bogus'"$'\n'"$usage" "" -- "scripts/$script" --bogus
done
# Every option a script takes is in its usage.
row "build --help lists --arch" 0 "*--arch ARCH*" "" "" -- scripts/build --help
row "package --help lists --arch and --out" 0 "*--arch ARCH*--out DIR*" "" "" -- scripts/package --help
row "demo --help lists --arch" 0 "*--arch ARCH*" "" "" -- scripts/demo --help
row "release --help lists --out, --from and -D settings" 0 "*--out DIR*--from DIR*-DNAME=VALUE*" "" "" -- \
    scripts/release --help
row "release --from with a -D setting: status 2, nothing done" 2 "" "scripts/release: --from builds nothing*" "" -- \
    scripts/release -DX=1 --from "$work"
row "test --help lists -j, --list, --rerun-failed, --repeat, --beside-run and PATTERN" 0 \
    "*-j N*--list*--rerun-failed*--repeat MODE:N*--beside-run*PATTERN*" "" "" -- scripts/test --help
row "test -j with no number: status 2" 2 "" "scripts/test: -j takes a number of cores*" "" -- scripts/test -j x
row "test --beside-run without --repeat: status 2" 2 "" "scripts/test: --beside-run goes with --repeat" "" -- \
    scripts/test --beside-run windows
row "build --arch with no value: status 2" 2 "" "scripts/build: --arch needs a value, ARCH*" "" -- \
    scripts/build --arch
row "build: a word that is no -D setting is refused" 2 "" "scripts/build: unexpected argument 'foo'*" "" -- \
    scripts/build foo

# The options in any order among the -D settings.
arm64_libusb="deps build arm64
cmake -S . -B build-arm64-libusb --toolchain $tree/cmake/debian-cross.cmake -DTALLY_DEB_ARCH=arm64 *-DTALLY_HID_BACKEND=libusb -DTALLY_HID_BACKEND=libusb
cmake --build build-arm64-libusb *"
row "build -DTALLY_HID_BACKEND=libusb --arch arm64" 0 "" "" "$arm64_libusb" -- \
    scripts/build -DTALLY_HID_BACKEND=libusb --arch arm64
row "build --arch=arm64 -DTALLY_HID_BACKEND=libusb" 0 "" "" "$arm64_libusb" -- \
    scripts/build --arch=arm64 -DTALLY_HID_BACKEND=libusb
row "build, plain: build/, with the hidraw back end set" 0 "" "" "deps build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTALLY_BUILD_TESTS=OFF -DTALLY_HID_BACKEND=hidraw
cmake --build build *" -- scripts/build
row "build -DTALLY_HID_BACKEND:STRING=libusb: build-libusb/" 0 "" "" "deps build
cmake -S . -B build-libusb * -DTALLY_HID_BACKEND=libusb -DTALLY_HID_BACKEND:STRING=libusb
cmake --build build-libusb *" -- scripts/build -DTALLY_HID_BACKEND:STRING=libusb
row "package -DTALLY_HID_BACKEND=libusb --out DIR --arch armhf" 0 "$work/out/tally-send_${version}_armhf.deb" "" \
    "deps build armhf package
cmake -S . -B $work/out/package-build-armhf --toolchain $tree/cmake/debian-cross.cmake -DTALLY_DEB_ARCH=armhf * -DTALLY_HID_BACKEND=libusb
cmake --build $work/out/package-build-armhf *
cpack -G DEB" -- scripts/package -DTALLY_HID_BACKEND=libusb --out "$work/out" --arch armhf
row "package --out=DIR -DX=1 --arch armhf -DY=2: both settings go to cmake" 0 "$work/out/tally-send_${version}_armhf.deb" "" \
    "deps build armhf package
cmake -S . -B $work/out/package-build-armhf * -DX=1 -DY=2
cmake --build *
cpack -G DEB" -- scripts/package --out="$work/out" -DX=1 --arch armhf -DY=2
row "demo: --arch among the values, a negative one included" 0 "demo: booting*" "" "deps build vm-arm
deps build arm64
cmake -S . -B build-arm64 *
cmake --build build-arm64 *
boot --arch arm64 tests/vm/guest/demo.sh --timeout 300 --file build-arm64/tally-send=/bin/tally-send --file build-arm64/tally-device=/bin/tally-device -- 1 0 0 2 0 0 0 0 255 0 -1" -- \
    scripts/demo 1 0 0 2 --arch arm64 0 0 0 0 255 0 -1
row "demo: after --, a value may start with -" 0 "demo: booting*" "" "deps build vm
deps build
cmake -S . -B build *
cmake --build build *
boot tests/vm/guest/demo.sh * -- --arch -x  5" -- scripts/demo -- --arch -x '' 5
list=$'gcc, hidraw\n*\nshellcheck\n*'
row "test --list shellcheck: the list" 0 "$list" "" "" -- env PATH="$PATH" scripts/test --list shellcheck
row "test shellcheck -j 3 --list: the same list" 0 "$list" "" "" -- env PATH="$PATH" scripts/test shellcheck -j 3 --list
row "test -j2 --list: the same list" 0 "$list" "" "" -- env PATH="$PATH" scripts/test -j2 --list

tap_summary
