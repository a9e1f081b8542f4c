# shellcheck shell=bash
# One lock for every apt call of this project on a machine's own apt setup.
# apt-get update and apt-get clean remove the package caches
# (/var/cache/apt/*.bin), and with them the pkgcache.bin.XXXXXX file that
# another apt run is writing at that moment, which that run then fails on
# ("Problem renaming the file /var/cache/apt/pkgcache.bin.XXXXXX to
# /var/cache/apt/pkgcache.bin", "The package cache file is corrupted"). apt
# takes no lock of its own against that: update and clean hold the lists'
# and the archives' locks, which apt-get install and apt-cache never wait
# for. So those two hold this lock alone, and every other call shares it.
# Sourced.
#   apt_lock                 the lock's file; /run/lock/tally-send-apt,
#                            or TALLY_APT_LOCK
#   apt_lock_wait            how long any apt call of the scripts waits, in
#                            seconds: for this lock, and for apt's and dpkg's
#                            own (DPkg::Lock::Timeout, scripts/deps' retries)
#   apt_lock_made            makes the file where it is missing
#   apt_hold MODE            takes the lock (MODE exclusive or shared) for
#                            the rest of this shell, waiting up to
#                            apt_lock_wait,
#                            and says so when that runs out
#   apt_locked MODE CMD...   CMD (a function too) holding the lock, which
#                            is given back when CMD ends
# A shell holds it once: a second hold, on an open file of its own, would
# wait for the first.
# The file is opened for reading alone: in the sticky /run/lock, an open
# that may create refuses root a file that an ordinary user made
# (fs.protected_regular), and the lock is one for root and user alike.
apt_lock=${TALLY_APT_LOCK:-/run/lock/tally-send-apt}
apt_lock_wait=600

apt_lock_made() { [[ -e $apt_lock ]] || (umask 022 && : >>"$apt_lock"); }

apt_hold() {
    apt_lock_made || return 1
    exec {apt_lock_fd}<"$apt_lock" || return 1
    flock "--$1" -w "$apt_lock_wait" "$apt_lock_fd" && return 0
    echo "$apt_lock: another apt call of this project held it for $apt_lock_wait s" >&2
    exec {apt_lock_fd}<&-
    return 75
}

apt_locked() {
    local mode=$1 status=0 apt_lock_fd
    shift
    apt_hold "$mode" || return
    # The command's own processes never hold it: it is this shell's.
    "$@" {apt_lock_fd}<&- || status=$?
    exec {apt_lock_fd}<&-
    return "$status"
}
