# shellcheck shell=bash
# What the stages and needs of scripts/test run, one function each; the
# graph of which needs what is tests/stages/CMakeLists.txt, and
# tests/stages/step runs one function from the top of the tree with
# TALLY_JOBS cores. A need's function makes a thing; a stage's function
# tests it, and finds it made.
set -uo pipefail
root=$PWD
jobs=${TALLY_JOBS:-$(nproc)}
# A build's jobs past the first start only while the machine's load is
# below the whole run's cores: the stages beside it, and the other
# release's run, keep what CTest counted for them.
load=${TALLY_LOAD:-$jobs}
# shellcheck source=scripts/platform.sh
source scripts/platform.sh
native=$(dpkg --print-architecture)
this_release=$(. /etc/os-release && echo "Debian $VERSION_ID")

# --- build trees ----------------------------------------------------------
# Release, as scripts/build makes the same trees: a tree keeps the type it
# was first given, so without it the stages' build of build/ would differ by
# whether scripts/demo ran first, and warnings that only -O3 gives would
# show to a newcomer and never in CI.
build_tree() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTALLY_WERROR=ON -DTALLY_BUILD_TESTS=ON "$@" >/dev/null &&
        cmake --build "$dir" -j "$jobs" -- -l "$load"
}
tested() { ctest --test-dir "$1" -j "$jobs" --output-on-failure --no-tests=error; }

# The build trees, by folder: each is made the same way whichever stage asks.
# build-NAME is a platform's of the table (platforms), with the first of its
# row's back ends; build-NAME-BACKEND, for a platform that builds two, the
# other's, without the tests: the libusb back end does not start under
# Debian 12's qemu-user (it faults in the emulator), so that build is
# proven in the guest only. Windows' tests are listed by running them,
# under Wine: see wine_session.
tree() {
    case $1 in
        build) build_tree build -DTALLY_HID_BACKEND=hidraw -DTALLY_BUILD_BENCH=ON ;;
        build-sanitize) build_tree build-sanitize -DCMAKE_C_COMPILER=clang \
            -DCMAKE_CXX_COMPILER=clang++ -DTALLY_SANITIZE=ON -DTALLY_FUZZ=ON ;;
        build-libusb) build_tree build-libusb -DTALLY_HID_BACKEND=libusb ;;
        *) platform_tree "${1#build-}" ;;
    esac
}
platform_tree() {
    local name=$1 backends=() backend=
    if ! platform_read "$name"; then
        name=${1%-*}
        backend=${1##*-}
        platform_read "$name" || name=
    fi
    IFS=, read -ra backends <<<"${platform_row[backends]-}"
    if [[ -z $name || ${platform_row[toolchain]} == native ||
        -n $backend && (${#backends[@]} -lt 2 || " ${backends[*]:1} " != *" $backend "*) ]]; then
        echo "tests/stages/steps.sh: no build tree build-$1" >&2
        return 2
    fi
    platform "$name" && platform_prepare "$name" || return 1
    if [[ -n $backend ]]; then
        build_tree "build-$1" "${platform_cmake[@]}" -DTALLY_BUILD_TESTS=OFF -DTALLY_HID_BACKEND="$backend"
    elif ((${#backends[@]} > 1)); then
        build_tree "build-$1" "${platform_cmake[@]}" -DTALLY_HID_BACKEND="${backends[0]}"
    else
        build_tree "build-$1" "${platform_cmake[@]}"
    fi
}

# --- packages -------------------------------------------------------------
# The version, from VERSION, where every file that names it takes it from;
# a later one, built from the same source, proves the upgrade and that no
# file keeps VERSION's.
version=$(<VERSION)
IFS=. read -r major minor patch <<<"$version"
later_version=$((major + 1)).$((minor + 1)).$((patch + 1))
# later_news: release notes for the later build, which has no entry in
# NEWS.md. Its one entry, dated as VERSION's, stands alone, so that no file
# of that build names VERSION's version; its path is printed.
later_news() {
    local news=$root/build/news-$later_version.md date
    date=$(sed -nE "s/^## ${version//./\\.} \(([0-9-]+)\)$/\1/p" NEWS.md)
    [[ -n $date ]] || { echo "tests/stages/steps.sh: NEWS.md has no entry for $version" >&2; return 1; }
    mkdir -p build
    # Whole or not at all: the stages of every architecture write it at once.
    printf '## %s (%s)\n\n- A test build of this source at a later version.\n' "$later_version" "$date" >"$news.$$" &&
        mv "$news.$$" "$news"
    echo "$news"
}

# packages ARCH: each back end's package, in build/deb-ARCH-BACKEND, a back
# end each of ARCH's row in platforms names. A static build (armv6) has a
# package of its own, named for its row's Debian architecture.
# deb_name ARCH [VERSION]
deb_name() {
    platform_read "$1"
    if [[ ${platform_row[toolchain]} == *-static ]]; then
        echo "tally-send-static_${2:-$version}_${platform_row[deb]}.deb"
    else
        echo "tally-send_${2:-$version}_$1.deb"
    fi
}
backends() { platform_read "$1" && echo "${platform_row[backends]//,/ }"; }
arch_args() { [[ $1 == "$native" ]] || echo --arch "$1"; }
packages() {
    local arch=$1 backend
    for backend in $(backends "$arch"); do
        # shellcheck disable=SC2046 # none, or --arch and its name
        scripts/package $(arch_args "$arch") --out "build/deb-$arch-$backend" \
            -DTALLY_HID_BACKEND="$backend" || return 1
    done
}
deb() { echo "build/deb-$1-$2/$(deb_name "$1")"; }

# package_and_check ARCH: the packages pass the checks, and a second build
# of the first, in another folder and under the umask a Debian 13 login has
# (002), is the same to the byte.
package_and_check() {
    local arch=$1 backend first deb_arch
    platform_read "$arch" && deb_arch=${platform_row[deb]}
    for backend in $(backends "$arch"); do
        tests/package/check "$(deb "$arch" "$backend")" "$backend" "$deb_arch" || return 1
    done
    read -r first _ <<<"$(backends "$arch")"
    # shellcheck disable=SC2046
    (umask 002 && scripts/package $(arch_args "$arch") --out "build/deb-$arch-again" -DTALLY_HID_BACKEND="$first" >/dev/null) ||
        return 1
    local again
    again=build/deb-$arch-again/$(deb_name "$arch")
    if ! cmp "$(deb "$arch" "$first")" "$again"; then
        # What differs, where the contents' listing tells it.
        diff <(dpkg-deb -c "$(deb "$arch" "$first")") <(dpkg-deb -c "$again")
        return 1
    fi
    echo "ok - $arch: a second build, under umask 002, gives the same package, byte for byte"
    local news
    news=$(later_news) || return 1
    # shellcheck disable=SC2046
    scripts/package $(arch_args "$arch") --out "build/deb-$arch-later" -DTALLY_HID_BACKEND="$first" \
        -DTALLY_VERSION="$later_version" -DTALLY_NEWS="$news" >/dev/null &&
        tests/package/check-version "$version" "build/deb-$arch-later/$(deb_name "$arch" "$later_version")"
}

# --- linters --------------------------------------------------------------
# clang-tidy, by run-clang-tidy (Debian's clang-tidy package, on both
# releases) at the stage's TALLY_JOBS, over every source of the tree that
# build/compile_commands.json holds but the test code and the benchmarks
# (tests/, bench/ and a program's tests/), which the compilers' warnings
# hold: the sources at the top of each other folder. A new folder's sources
# come in as the build compiles them, and a source built for another system
# alone (tally-serve's Winsock calls) stays out. Headers are checked from
# the same places, never from a build tree or another project. Any finding
# fails it, as .clang-tidy's WarningsAsErrors says and as any warning left
# in the output does.
tidy() {
    local folders escaped output status
    folders=$(sed -n 's|^ *"file": "'"$root"'/\([^/"]*\)/.*|\1|p' build/compile_commands.json |
        grep -vxE 'build[^/]*|tests|bench' | sort -u | paste -sd '|')
    [[ -n $folders ]] || { echo "no sources in build/compile_commands.json"; return 1; }
    escaped=$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$root")
    echo "run-clang-tidy -j $jobs over the sources of ${folders//|/, } in build/compile_commands.json"
    output=$(run-clang-tidy -p build -j "$jobs" -quiet -header-filter="^$escaped/($folders)/[^/]+\$" \
        "^$escaped/($folders)/[^/]+\$" 2>&1)
    status=$?
    # Its own lines (each clang-tidy call, with its place among them on
    # clang-tidy 19, and the counts of warnings that clang-tidy kept back
    # as outside the filter) say nothing of the code.
    sed 's/\x1b\[[0-9;]*m//g' <<<"$output" |
        grep -v -E '^(\[ *[0-9]+/[0-9]+\](\[[0-9.]+s\])? )?[^ ]*clang-tidy[^ ]* .* -p=|^$|^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter'
    ((status == 0)) && ! grep -q -E 'warning:|error:' <<<"$output"
}

# Every shell script in the tree, so that a new one is never missed: each
# by its #! line, its .sh name, or a `# shellcheck shell=` line among its
# first five (which a script that sh runs by path, tests/vm/guest/init-in-root, and
# a sourced file carry), and each file that a `# shellcheck source=` line
# names. A sourced file is so checked in its own right: where it is only
# followed from the file that sources it, shellcheck keeps its findings back.
shell_lint() {
    local files=() others=() file first sourced
    while IFS= read -r file; do
        [[ -f $file ]] || continue
        first=$(head -n 1 "$file" 2>/dev/null | tr -d '\0')
        if [[ $file == *.sh || $first =~ ^#!.*(/|[[:space:]])(ba|da|a)?sh([[:space:]]|$) ]]; then
            files+=("$file")
        elif head -n 5 "$file" 2>/dev/null | tr -d '\0' | grep -q '^# shellcheck shell='; then
            others+=("$file")
        fi
    done < <(git ls-files --cached --others --exclude-standard)
    while IFS= read -r sourced; do
        if [[ -f $sourced && " ${files[*]} ${others[*]} " != *" $sourced "* ]]; then
            others+=("$sourced")
        fi
    done < <(grep -ho '# shellcheck source=[^ ]*' "${files[@]}" "${others[@]}" | sed 's/^# shellcheck source=//' | sort -u)
    files+=("${others[@]}")
    echo "shellcheck $(shellcheck --version | sed -n 's/^version: //p') over ${#files[@]} scripts," \
        "${#others[@]} of them with neither #! nor .sh: ${others[*]}"
    shellcheck --severity=warning "${files[@]}" && echo "ok - no finding at warning level or above"
}

# The documents against the tree and the programs (tests/docs).
documents() { tests/docs/check; }

# The harness's own tests (tests/harness), which need no build tree: its
# CTest tree alone, in build-harness/.
harness() { cmake -S tests/harness -B build-harness >/dev/null && tested build-harness; }

# --- guests ---------------------------------------------------------------
# A guest test; its status 77 means QEMU cannot run on this machine at all.
in_guest() {
    "$@"
    local status=$?
    # The stage's status stays 77, which CTest counts as skipped, never as
    # passed: no guest ran, so nothing was proven. The line is the reason
    # that scripts/test shows.
    ((status != 77)) || echo "skipped: QEMU cannot run here"
    return "$status"
}
e2e_native() { in_guest tests/vm/e2e hidraw=build libusb=build-libusb; }
udev_rule() { in_guest tests/vm/udev hidraw="$(deb "$native" hidraw)" libusb="$(deb "$native" libusb)"; }
seat_root() { tests/vm/seat-root --arch "${1:-$native}"; }
seat_access() { in_guest tests/vm/seat hidraw="$(deb "$native" hidraw)" libusb="$(deb "$native" libusb)"; }
# An ARM guest takes the package that the release gives its users (hidraw's):
# where the static package (armv6's) is for the same Debian architecture
# (armhf), then that one in its place; elsewhere (arm64) the release's apt
# repository (scripts/release, as tests/release/repository makes and checks
# it), which it upgrades from to a later version of this source.
seat_arm() {
    local arch=$1 more=() static_deb
    platform_read armv6 && static_deb=${platform_row[deb]}
    platform_read "$arch"
    if [[ ${platform_row[deb]} == "$static_deb" ]]; then
        more=(static="$(deb armv6 libusb)")
    else
        local news out=build/seat-$arch-later
        news=$(later_news) &&
            scripts/package --arch "$arch" --out "$out" -DTALLY_HID_BACKEND=hidraw \
                -DTALLY_VERSION="$later_version" -DTALLY_NEWS="$news" >/dev/null &&
            tests/release/repository "build/seat-$arch-release" "$(deb "$arch" hidraw)" "$(deb armv6 libusb)" \
                "$out/$(deb_name "$arch" "$later_version")" || return 1
        more=(repos="$root/build/seat-$arch-release/root")
    fi
    in_guest tests/vm/seat --arch "$arch" hidraw="$(deb "$arch" hidraw)" "${more[@]}"
}
e2e_arm() { in_guest tests/vm/e2e --arch "$1" hidraw="build-$1" libusb="build-$1-libusb"; }
e2e_armv6() { in_guest tests/vm/e2e --arch armv6 libusb=build-armv6; }

# --- Windows --------------------------------------------------------------
# shellcheck source=tests/wine/wine.sh
source tests/wine/wine.sh
# wine_session PREFIX COMMAND...: one Wine session, in PREFIX under the
# tree, holds COMMAND. A Wine program started from inside ctest would
# otherwise start wineserver and Wine's services itself, and they keep the
# test's output pipe open: ctest then waits seconds a test, or for ever. The
# server is ended, and its folder removed, on every way out; one that
# outlives that is ended with the stage (tests/stages/step).
wine_session() (
    platform win64 && platform_prepare win64 || exit 1
    export WINEPREFIX="$root/$1" WINEDEBUG=-all
    shift
    trap wine_end EXIT
    wine_start || { echo "cannot start a Wine session in $WINEPREFIX"; exit 1; }
    "$@"
)
# The zip and the MSI, in build/win64; a later version of the same source,
# for the upgrade, in build/win64-next.
windows_packages() {
    scripts/package --arch win64 --out build/win64 &&
        scripts/package --arch win64 --out build/win64-next -DTALLY_VERSION="$later_version" >/dev/null
}
windows_suite_and_packages() {
    local zip=tally-send-$version-win64.zip msi=tally-send-$version-win64.msi
    local later_zip=build/win64-next/tally-send-$later_version-win64.zip
    local later_msi=build/win64-next/tally-send-$later_version-win64.msi
    tested build-win64 &&
        tests/package/check-zip "build/win64/$zip" &&
        tests/package/check-msi "build/win64/$msi" "$later_msi" &&
        tests/package/check-version "$version" "$later_zip" "$later_msi" &&
        tests/package/check-signing &&
        scripts/package --arch win64 --out build/win64-again >/dev/null 2>&1 &&
        cmp "build/win64/$zip" "build/win64-again/$zip" && cmp "build/win64/$msi" "build/win64-again/$msi" &&
        echo "ok - win64: a second build gives the same zip and MSI, byte for byte"
}
e2e_wine() { in_guest tests/vm/wine-e2e "build/win64/tally-send-$version-win64.msi" build-win64 build; }

# --- the other release ----------------------------------------------------
other_release_root() { tests/release/run prepare; }
# It takes the patterns that name its stages (TALLY_OTHER_PATTERNS, one a
# line), and runs every stage when none does.
other_release_test() {
    local patterns=()
    [[ -z ${TALLY_OTHER_PATTERNS-} ]] || mapfile -t patterns <<<"$TALLY_OTHER_PATTERNS"
    tests/release/run test -j "$jobs" "${patterns[@]}"
}
# On Debian 12, the release's apt repository too: made by scripts/release
# from the hidraw and static packages and from the hidraw one built at the
# later version, held up here (tests/release/repository), then installed
# from and upgraded with there (tests/release/installed.sh).
installed_on_13() {
    if [[ $this_release == "Debian 12" ]]; then
        local news
        news=$(later_news) &&
            scripts/package --out build/release-later -DTALLY_HID_BACKEND=hidraw \
                -DTALLY_VERSION="$later_version" -DTALLY_NEWS="$news" >/dev/null &&
            tests/release/repository build/release-test "$(deb "$native" hidraw)" "$(deb armv6 libusb)" \
                "build/release-later/$(deb_name "$native" "$later_version")" || return 1
        TALLY_RELEASE_REPOS=$root/build/release-test/root tests/release/run install "$(deb "$native" hidraw)"
    else
        tests/release/run install-here "$(tests/release/run dir)/src/tally-send/$(deb "$native" hidraw)"
    fi
}
