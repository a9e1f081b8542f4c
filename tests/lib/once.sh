# shellcheck shell=bash
# What runs started together may both want is made once, under a lock in
# the cache that the second waits on, and it finds the thing made. A lock
# is held on a descriptor that bash picks (exec {fd}>), above any that a
# tool names by number: mmdebstrap hands apt one of its own through dash,
# which takes none above 9. Sourced.
#   once_wait              how long a run waits for a lock, in seconds
#   once_lock FILE [MODE]  holds FILE's lock for this shell, exclusive, or
#                          shared with MODE shared, waiting up to once_wait
#                          and saying so when it has to wait; with MODE now
#                          it waits not at all and fails silently, for the
#                          caller to say why. The descriptor is $once_fd, a
#                          lock at a time: a command that must not keep the
#                          lock once this shell ends is run with {once_fd}>&-
#   once_unlock            gives the lock back
#   once LOCK MADE MAKE... MAKE runs, holding LOCK, unless MADE (a command)
#                          holds before the lock is taken or once it is: the
#                          second run finds what the first made. MAKE writes
#                          the stamp that MADE reads last, once all it made is
#                          in place, so that a making cut short counts as
#                          none. Its status is MAKE's. Called as a command
#                          of its own, never in a condition (set -e holds
#                          within MAKE only so).
# The longest any lock is held is the other release's whole run, which
# waits for another using the same root: 14 to 20 minutes on 2 cores by
# time scripts/test on 25 December 2026, and up to 24.4 on 2 January 2027,
# with tally-serve's cases and the ARM systemd guests. An hour is more than
# twice that; past it, the wait ends naming the lock, where it would
# otherwise last until the stage's own time-out, which names nothing.
once_wait=3600

once_lock() {
    local file=$1 mode=${2:-exclusive}
    exec {once_fd}>>"$file" || return 1
    if [[ $mode == now ]]; then
        flock -n "$once_fd" && return 0
    elif flock -n "--$mode" "$once_fd"; then
        return 0
    else
        echo "${0##*/}: waiting for $file, which another holds, for up to $once_wait s" >&2
        flock -w "$once_wait" "--$mode" "$once_fd" && return 0
        echo "${0##*/}: $file was held by another for $once_wait s" >&2
    fi
    exec {once_fd}>&-
    return 75
}

once_unlock() { exec {once_fd}>&-; }

once() {
    local lock=$1 made=$2 status
    shift 2
    "$made" && return 0
    once_lock "$lock" || return
    if "$made"; then
        once_unlock
        return 0
    fi
    # Not in a condition, so that under set -e a failing step of MAKE ends
    # the script there, as it would outside, and no stamp follows it.
    "$@"
    status=$?
    once_unlock
    return "$status"
}
