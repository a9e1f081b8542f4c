# shellcheck shell=sh
# Run inside a root where a tally-send package was just installed with apt:
#   sh installed.sh RELEASE_NAME PACKAGE
# with the list of programs (the tree's programs), the count of checks
# (tests/lib/tap.sh) and each program's own checks (program-checks/)
# beside it.
# The command must work there as it does where it was built: its libraries
# resolve, it prints the usage line on a wrong count, and with no tally
# device it ends with status 1 and says nothing.
# When /tmp/repos holds two releases' apt repositories (first/ and later/,
# each with its public key, and wrong.gpg; see tests/release/repository),
# the package is then taken from them as a user takes it: the repository
# added with signed-by, apt install, and apt upgrade to the later release.
# apt reads that source and keeps its lists under /tmp alone, so the root's
# own apt setup is never changed; what the package depends on is in place,
# brought from the root's own sources by the install from the file before.
# apt there waits for another apt as long as the scripts' own apt calls do
# (scripts/apt-lock.sh), which the caller gives it.
release=$1
package=$2
apt_wait=${TALLY_APT_LOCK_WAIT:?installed.sh needs TALLY_APT_LOCK_WAIT, the seconds apt waits for its lock}
# shellcheck source=tests/lib/tap.sh
. "$(dirname "$0")/tap.sh"

programs=$(sed -n 's/^\([a-z][a-z-]*\) .*/\1/p' "$(dirname "$0")/programs")
installed() { dpkg-query -W -f='${db:Status-Status} ${Version}\n' "$package" | grep '^installed '; }
libraries_resolve() {
    for name in $programs; do
        ldd "/usr/bin/$name" && ! ldd "/usr/bin/$name" | grep -q 'not found' || return 1
    done
}
usage_on_wrong_count() {
    out=$(tally-send 1 2 3)
    status=$?
    [ "$status" -eq 1 ] && [ "$out" = "I need 11 args, 8 tallys, talent, 2 GPIs" ] ||
        { echo "status $status, printed '$out'"; return 1; }
}
silent_failure_without_device() {
    out=$(tally-send 1 0 0 2 0 0 0 0 255 0 0 2>&1)
    status=$?
    [ "$status" -eq 1 ] && [ -z "$out" ] || { echo "status $status, printed '$out'"; return 1; }
}
files_in_place() {
    set -- /usr/lib/udev/rules.d/70-tally-send.rules /usr/share/metainfo/org.example.tally_send.metainfo.xml
    for name in $programs; do
        set -- "$@" "/usr/bin/$name" "/usr/share/man/man1/$name.1.gz"
    done
    [ -n "$programs" ] || { echo "no programs listed"; return 1; }
    for f in "$@"; do
        [ -f "$f" ] || { echo "missing: $f"; return 1; }
    done
}

tap_check "$release: $package installs with apt" installed
tap_check "$release: every program's libraries resolve" libraries_resolve
tap_check "$release: a wrong count prints the usage line, status 1" usage_on_wrong_count
tap_check "$release: no device: status 1, nothing printed" silent_failure_without_device
tap_check "$release: every program, its manual page, the rule and the metainfo in place" files_in_place
# Each program's own checks: program-checks/NAME.sh beside this script (its
# folder's tests/installed.sh), which defines the hook NAME_installed. One
# that does not is a check that fails, never a program left unchecked.
for name in $programs; do
    program_file=$(dirname "$0")/program-checks/$name.sh
    [ -f "$program_file" ] || continue
    # shellcheck disable=SC1090 # each program's, by the list
    . "$program_file"
    hook=$(echo "$name" | tr - _)_installed
    if command -v "$hook" >/dev/null 2>&1; then
        "$hook"
    else
        not_ok "$release: program-checks/$name.sh defines no $hook"
    fi
done

repos=/tmp/repos
if [ -d "$repos" ]; then
    apt_dir=/tmp/apt-repo
    # use_repository KEYRING REPOSITORY: the one line a user adds, and lists of its own.
    use_repository() {
        rm -rf "$apt_dir"
        mkdir -p "$apt_dir/sources.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
        echo "deb [signed-by=$1] file:$2 stable main" >"$apt_dir/sources.d/tally-send.list"
    }
    repo_apt() {
        apt-get -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources.d" \
            -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" \
            -o DPkg::Lock::Timeout="$apt_wait" "$@"
    }
    # version_in REPOSITORY ARCH NAME: NAME's version in the ARCH index.
    version_in() {
        awk -v name="$3" '/^Package: / { p = $2 } /^Version: / && p == name { print $2; exit }' \
            "$1/dists/stable/main/binary-$2/Packages"
    }
    arch=$(dpkg --print-architecture)
    first=$(version_in "$repos/first" "$arch" tally-send)
    later=$(version_in "$repos/later" "$arch" tally-send)
    is_version() {
        got=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$package")
        [ "$got" = "installed $1" ] || { echo "dpkg says '$got', not 'installed $1'"; return 1; }
    }
    # The package from the file goes first, so that only the repository can
    # bring it back.
    wrong_key_refused() {
        apt-get -q -o DPkg::Lock::Timeout="$apt_wait" purge -y "$package" >/dev/null || return 1
        use_repository "$repos/wrong.gpg" "$repos/first"
        ! repo_apt update && ! repo_apt install -y --no-install-recommends tally-send
    }
    from_repository() {
        use_repository "$repos/first/tally-send-archive-keyring.gpg" "$repos/first" &&
            repo_apt update && repo_apt install -y --no-install-recommends tally-send &&
            is_version "$first" && usage_on_wrong_count
    }
    upgrade_takes_later() {
        use_repository "$repos/later/tally-send-archive-keyring.gpg" "$repos/later" &&
            repo_apt update && repo_apt upgrade -y && is_version "$later" && usage_on_wrong_count
    }
    # An ARMv6 board is armhf to dpkg: apt there, given this repository and
    # nothing installed, installs the static package when it is named. Told
    # here by apt's own resolver, simulated for armhf: its programs are run
    # on ARMv6 by the armv6 stages, from the build tree.
    static_by_name() {
        use_repository "$repos/first/tally-send-archive-keyring.gpg" "$repos/first"
        : >"$apt_dir/status"
        set -- -o APT::Architecture=armhf -o APT::Architectures::=armhf -o Dir::State::status="$apt_dir/status"
        repo_apt "$@" update && out=$(repo_apt "$@" install -s tally-send-static) || return 1
        echo "$out"
        echo "$out" | grep -q "^Inst tally-send-static (.*\[armhf\])"
    }
    tap_check "$release: a repository signed by another key is refused: update fails, install finds nothing" wrong_key_refused
    tap_check "$release: the release's repository added with signed-by: apt install tally-send takes $first" from_repository
    tap_check "$release: the later release's repository: apt upgrade takes $later" upgrade_takes_later
    tap_check "$release: on armhf, apt install tally-send-static takes the static package by name" static_by_name
fi
tap_summary installed
