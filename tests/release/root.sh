# shellcheck shell=bash
# Debian roots made without root by mmdebstrap (minbase, --mode=unshare)
# from the mirror that this machine's apt sources name, kept in the cache
# and made anew once a month. Sourced by tests/release/run (the other
# release's root) and tests/vm/seat-root (the systemd guest's image).
#   root_mirror                      the first archive (not security) address
#   root_fresh STAMP SECONDS         STAMP holds a time less than SECONDS ago
#   root_tarball SUITE LOG [ARG...]  writes the root, as a tarball whose files
#                                    are root's, on standard output; mmdebstrap's
#                                    output in LOG, shown on failure
#   root_unpack DIR                  unpacks such a tarball from standard input
#                                    into DIR, its device nodes left out, and
#                                    reads the stream to its end
#   root_userns                      the command that enters the user namespace
#                                    where an unpacked root's files are root's
#   root_isolate MARK SCRIPT [ARG...]
#                                    runs SCRIPT again (exec) in that namespace
#                                    and in private mount and PID namespaces,
#                                    unless MARK, set there, says it is in them
#   root_mount DIR                   mounts what commands in the root DIR need
#   root_enter DIR NAME=VALUE... CMD...
#                                    CMD in the root DIR, as its root, with only
#                                    the environment given
#   root_foreign ARCH CMD...         CMD as root in user, mount and PID namespaces
#                                    of its own, where programs of ARCH (a
#                                    platform with a qemu-user in platforms)
#                                    run through that emulator
#   root_mapped CMD...               CMD as root of a new user namespace where
#                                    this one's ids below 65536 are themselves
#   root_usable [ids]                says what keeps this user from that
#                                    namespace, and fails, when anything does;
#                                    with "ids", only whether the user has
#                                    subordinate ids (before uidmap is in)
# An ordinary user's roots are unpacked in a user namespace that maps root
# to that user and the ids after it to the user's subordinate ids
# (/etc/subuid): there the files are root's, and outside they belong to the
# user and those ids, never to root. Root needs no such namespace: its
# roots are unpacked and entered as root, by the same code.
# shellcheck source=scripts/sbin-path.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/sbin-path.sh"
# shellcheck source=scripts/platform.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/platform.sh"

# shellcheck disable=SC2034 # settings for the scripts that source this
root_cache=${TALLY_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tally-send}
# shellcheck disable=SC2034
root_month=$((30 * 86400))

root_mirror() {
    local found
    found=$({
        sed -nE 's/^URIs:[[:space:]]*([^[:space:]]+).*/\1/p' /etc/apt/sources.list.d/*.sources
        sed -nE 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+).*/\2/p' \
            /etc/apt/sources.list /etc/apt/sources.list.d/*.list
    } 2>/dev/null | grep -v -- '-security' | grep -E '/debian/?$' || true)
    found=${found%%$'\n'*}
    echo "${found:-http://deb.debian.org/debian}"
}

root_fresh() { [[ -f $1 ]] && (($(date +%s) - $(cat "$1") < $2)); }

root_userns=()
if (($(id -u) != 0)); then
    root_userns=(unshare --user --map-auto --map-root-user)
fi

root_tarball() {
    local suite=$1 log=$2
    shift 2
    mkdir -p "$(dirname "$log")"
    # mmdebstrap runs as root, or as the user namespace's root, where
    # --mode=unshare unshares no user namespace of its own, only the mounts:
    # so its temporary root is the user's to reach in the run's private
    # TMPDIR, and its tarball is written as root writes it. It runs in a
    # session of its own: where writing the tarball fails, it ends its
    # helpers with SIGHUP to its whole process group, which would otherwise
    # be the caller's too, ending it with status 129 before it could say why.
    # It hands apt a descriptor of its own by number, through dash, which
    # takes none above 9 ("Bad fd number"): every descriptor above 2 that the
    # caller holds (its locks, which bash numbers from 10, a stage's own) is
    # closed for it, so that its own come low. The caller keeps its copies.
    (
        root_close_inherited
        exec setsid --wait "${root_userns[@]}" mmdebstrap --mode=unshare --variant=minbase "$@" "$suite" - \
            "$(root_mirror)"
    ) 2>"$log" ||
        { tail -n 20 "$log" >&2; return 1; }
}

# Closes every descriptor of this shell above 2. Standard error stays as it
# is meanwhile: a redirection of the loop's would be kept on a descriptor
# above 9, which the loop closes, and standard error would be lost after
# it (mmdebstrap's log empty) or, under set -e, the shell ended. The
# listing's own descriptor is gone once the list is read.
root_close_inherited() {
    local fd
    for fd in /proc/"$BASHPID"/fd/*; do
        fd=${fd##*/}
        if ((fd > 2)) && [[ -e /proc/$BASHPID/fd/$fd ]]; then
            eval "exec $fd>&-"
        fi
    done
}

# GNU tar stops reading at the archive's end marker, and whatever its writer
# still has to write after that (the zero blocks that fill mmdebstrap's last
# record) meets a closed pipe: the writer then fails with SIGPIPE, or not, as
# the two processes happen to be scheduled. So the stream is read to its end,
# whether tar took it all or failed, and tar's status is the answer.
root_unpack() {
    local status=0
    tar -x -C "$1" --exclude='./dev/*' || status=$?
    cat >/dev/null
    return "$status"
}

# Everything that enters a root runs in the user namespace (for an ordinary
# user) and in a private mount and PID namespace: the machine never sees the
# root's mounts (mmdebstrap's own included), and they and the processes there
# end with the namespace however the run ends. Where this machine is itself a
# chroot, its root is no mount point and cannot be made private: there the
# mounts may reach the enclosing machine, and the caller undoes them.
root_isolate() {
    local mark=$1 propagation=private
    shift
    [[ ${!mark-} != 1 ]] || return 0
    mountpoint -q / || propagation=unchanged
    export "$mark=1"
    exec "${root_userns[@]}" unshare --mount --propagation "$propagation" --pid --fork -- "$@"
}

# On DIR bound on itself, since pivot_root takes a mount point.
root_mount() {
    mount --bind "$1" "$1"
    mount -t proc proc "$1/proc"
    mount --rbind /sys "$1/sys"
    mount --make-rslave "$1/sys"
    mount --rbind /dev "$1/dev"
    mount --make-rslave "$1/dev"
    mount -t tmpfs tmpfs "$1/tmp"
}

# In a mount namespace of its own whose root DIR becomes; the machine's is
# detached there. Not chroot, since the kernel gives a chrooted process no
# user namespace, and the runs there make their own. Where this machine is
# itself a chroot, its root is no mount point and pivot_root cannot leave it:
# there (as root) chroot enters.
root_enter() {
    local enter='cd "$1" && shift && pivot_root . . && umount -l . && exec /usr/bin/env -i "$@"'
    mountpoint -q / || enter='d=$1 && shift && exec chroot "$d" /usr/bin/env -i "$@"'
    unshare --mount --propagation private -- /bin/sh -c "$enter" sh "$@"
}

# root_own_map uid|gid: this namespace's ids below 65536, each to itself,
# a line for each line of its own map. The kernel maps a line of a new
# namespace's map within one line of its parent's, so "0 0 65536" fails
# where root is itself a user namespace's (an ordinary user's run, whose
# map is that user's id for 0 and subordinate ids after it). Printed at
# once, since the kernel takes a map in one write.
root_own_map() {
    awk '$1 < 65536 { n = $3; if ($1 + n > 65536) n = 65536 - $1; printf "%d %d %d\n", $1, $1, n }' \
        "/proc/self/$1_map"
}

# A user namespace has a binfmt_misc of its own (Linux 6.7 on): qemu-user's
# handler is registered there, with F so that the interpreter is opened
# here and found in any root, and mmdebstrap runs a foreign root's
# maintainer scripts through it. The machine's binfmt_misc stays as it is,
# mounted or not. An ordinary user's namespace maps the subordinate ids, as
# root_userns does; root has none of those, and maps its own ids below
# 65536 each to itself there (root_own_map).
root_foreign() {
    local arch=$1 conf
    shift
    # The handler's file in binfmt.d is the emulator's name without -static.
    if ! platform_read "$arch" || [[ -z ${platform_row[qemu-user]} ]]; then
        echo "tests/release/root.sh: no qemu-user for $arch" >&2
        return 2
    fi
    conf=${platform_row[qemu-user]%-static}
    # shellcheck disable=SC2016 # the inner shell's own variables
    local inner='mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
        sed -E "s|:[^:]*:[A-Z]*\$|:/usr/bin/$0-static:F|" "/usr/lib/binfmt.d/$0.conf" \
            >/proc/sys/fs/binfmt_misc/register && exec "$@"'
    local in_ns=(unshare --mount --pid --fork --mount-proc -- sh -c "$inner" "$conf" "$@")
    if (($(id -u) != 0)); then
        unshare --user --map-auto --map-root-user "${in_ns[@]}"
        return
    fi
    root_mapped "${in_ns[@]}"
}

# root_mapped CMD...: CMD as root of a new user namespace, where each id of
# this one below 65536 is itself (root_own_map); for root, who has no
# subordinate ids to map.
root_mapped() {
    local gate pid status=0
    gate=$(mktemp -u "${TMPDIR:-/tmp}/tally-userns.XXXXXX")
    mkfifo "$gate"
    # The namespace's first process waits at the gate until its maps are
    # written: before that, it is nobody there, and may mount nothing.
    # shellcheck disable=SC2016
    unshare --user -- sh -c 'read -r _ <"$0" && exec "$@"' "$gate" "$@" <&0 &
    pid=$!
    while [[ $(readlink "/proc/$pid/ns/user") == "$(readlink /proc/self/ns/user)" ]]; do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if ! { root_own_map uid >"/proc/$pid/uid_map" && root_own_map gid >"/proc/$pid/gid_map"; } 2>/dev/null; then
        echo "tests/release/root.sh: cannot map the ids of a new user namespace" >&2
        kill "$pid" 2>/dev/null
        status=1
    fi
    # A namespace that never started reads nothing from the gate.
    timeout 10 sh -c 'echo >"$0"' "$gate" || status=1
    wait "$pid" || status=$?
    rm -f "$gate"
    return "$status"
}

root_usable() {
    (($(id -u) != 0)) || return 0
    local user
    user=$(id -un)
    if ! grep -qs -e "^$user:" -e "^$(id -u):" /etc/subuid || ! grep -qs -e "^$user:" -e "^$(id -u):" /etc/subgid; then
        # The first 65536 ids after every range given so far.
        local from
        from=$(cat /etc/subuid /etc/subgid 2>/dev/null |
            awk -F: 'BEGIN { n = 100000 } $2 + $3 > n { n = $2 + $3 } END { print n }')
        echo "$user has no subordinate ids, which the Debian roots are made and entered with; as root:"
        echo "  usermod --add-subuids $from-$((from + 65535)) --add-subgids $from-$((from + 65535)) $user"
        return 1
    fi
    [[ ${1-} != ids ]] || return 0
    if ! command -v newuidmap >/dev/null || ! command -v newgidmap >/dev/null; then
        echo "newuidmap and newgidmap are missing, which map those ids: sudo apt-get install uidmap"
        return 1
    fi
    local err fix=() knob
    if ! err=$(unshare --user --map-auto --map-root-user true 2>&1); then
        for knob in kernel/unprivileged_userns_clone:1 user/max_user_namespaces:15000 \
            kernel/apparmor_restrict_unprivileged_userns:0; do
            [[ -r /proc/sys/${knob%:*} ]] || continue
            case ${knob%:*}:$(<"/proc/sys/${knob%:*}") in
                kernel/unprivileged_userns_clone:0 | user/max_user_namespaces:0 | \
                    kernel/apparmor_restrict_unprivileged_userns:1) fix+=("${knob//\//.}") ;;
            esac
        done
        echo "this machine gives $user no user namespace ($err); as root:"
        if ((${#fix[@]})); then
            echo "  sysctl -w ${fix[*]/:/=}"
        else
            echo "  sysctl -w user.max_user_namespaces=15000, and kernel.unprivileged_userns_clone=1 where the kernel has it"
        fi
        return 1
    fi
}
