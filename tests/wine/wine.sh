# shellcheck shell=bash
# Wine as the tests run it on this machine. Debian 13's Wine 10 aborts
# ("free(): invalid pointer") whenever TMPDIR is set, to any value, so Wine
# always runs without it. Debian's Wine then makes its server's folder
# /tmp/wine-XXXXXX and names it in the prefix's file "wineserver"; a server
# that was killed leaves both, and the next server of that prefix fails on
# the stale name. So each session tidies its prefix before it starts and
# after its server has ended, and a run (scripts/test) tidies every prefix
# its sessions noted, however it ended.
# Wine's loader also runs without address-space randomisation. Debian 12's
# loader is no PIE: it sits at 0x7d000000, and the kernel starts its heap
# anywhere in the GiB after it. Wine maps the shared user data at the fixed
# 0x7ffe0000, and without the preloader that Debian leaves out nothing
# keeps the heap off that page: about one start in 8000 (a heap of 132 KiB
# at that point, in 1 GiB of places) ended "failed to map the shared user
# data: c0000018" with status 1. Unrandomised, the heap starts just past
# the loader, 48 MiB below. Every Wine process of a session descends from
# one started so, and keeps the setting. Sourced.
#   wine_loader          the loader's command, for a caller's timeout
#   wine64 ARG...        Wine's 64-bit loader
#   wineserver ARG...    its server
#   wine_tidy PREFIX     removes the server folder of PREFIX and its name;
#                        only when no server of PREFIX runs
#   wine_state PID       what Wine's processes and server are doing, for a
#                        program PID that seems hung (tests/wine/run)
#   wine_start [until-idle]
#                        starts a session in $WINEPREFIX, making the prefix
#                        where none booted whole: notes and tidies it, starts
#                        its server, which stays until wine_end, and boots it
#                        (wineboot); fails, saying nothing, where either
#                        fails. With until-idle the server ends on its own
#                        once the session's last program has, and writes the
#                        prefix to disk, for a prefix used elsewhere after
#                        (wine_idle waits for that)
#   wine_idle            waits up to a minute for that end, and tidies
#   wine_end             ends the server of $WINEPREFIX, waits for it, and
#                        tidies the prefix: a session's EXIT trap
# Every prefix used is noted in $TMPDIR/wine-prefixes, where TMPDIR is set.
wine_note() {
    [[ -z ${TMPDIR-} || -z ${WINEPREFIX-} ]] || echo "$WINEPREFIX" >>"$TMPDIR/wine-prefixes"
}
wine_loader=(setarch -R env -u TMPDIR /usr/lib/wine/wine64)
wine64() { wine_note; "${wine_loader[@]}" "$@"; }
wineserver() { wine_note; env -u TMPDIR /usr/lib/wine/wineserver "$@"; }
wine_start() {
    # A prefix whose first wineboot was cut short is half made, yet Wine
    # trusts it and fails there: only one that booted whole is kept.
    [[ -f $WINEPREFIX/.tally-booted ]] || { wine_tidy "$WINEPREFIX"; rm -rf "$WINEPREFIX"; }
    mkdir -p "$WINEPREFIX"
    wine_tidy "$WINEPREFIX"
    wine_note
    # The server's own word, a crash's included, is kept for wine_state.
    if [[ ${1-} != until-idle ]]; then
        wineserver -p </dev/null >/dev/null 2>>"$(wine_server_log)" || return 1
    fi
    timeout 300 "${wine_loader[@]}" wineboot </dev/null >/dev/null 2>&1 || return 1
    touch "$WINEPREFIX/.tally-booted"
}
wine_idle() {
    timeout 60 env -u TMPDIR /usr/lib/wine/wineserver -w
    wine_tidy "$WINEPREFIX"
}
wine_end() {
    wineserver -k </dev/null >/dev/null 2>&1
    wineserver -w
    wine_tidy "$WINEPREFIX"
}
wine_server_log() { echo "${TMPDIR:-/tmp}/wineserver.log"; }
# wine_state PID: what Wine is doing, for a program PID that seems hung:
# every Wine process, with what it waits in, whether the prefix's server
# runs and the files of its folder (its socket and lock while it does), and
# how the server ended.
wine_state() {
    echo "  the program, pid $1, and every Wine process (pid, parent, state, wait, age):"
    ps -eo pid=,ppid=,stat=,wchan:24=,etime=,args= | grep -E -e '[.]exe|/wine' | grep -v -e grep | sed 's/^/  | /'
    if pgrep -f /usr/lib/wine/wineserver >/dev/null; then
        echo "  a wineserver runs"
    else
        echo "  no wineserver runs"
    fi
    echo "  the servers' folders:"
    ls -la /tmp/wine-*/server-* /tmp/.wine-*/server-* 2>&1 | sed 's/^/  | /'
    # Its last lines: a server that traces the tests' requests (+server)
    # writes thousands, and how it ended is at their end.
    if [[ -s $(wine_server_log) ]]; then
        echo "  the server's last 40 lines, of $(wc -l <"$(wine_server_log)"):"
        tail -n 40 "$(wine_server_log)" | sed 's/^/  | /'
    fi
}
wine_tidy() {
    local prefix=$1 name id folder
    [[ -d $prefix ]] || return 0
    if [[ -f $prefix/wineserver ]]; then
        name=$(<"$prefix/wineserver")
        [[ $name != */* && -n $name ]] && rm -rf "/tmp/$name"
        rm -f "$prefix/wineserver"
    fi
    # Wine without Debian's change: /tmp/.wine-UID/server-DEV-INODE.
    id=$(stat -c '%d %i' "$prefix" 2>/dev/null) || return 0
    # shellcheck disable=SC2086 # the device and the inode, two words
    printf -v id 'server-%x-%x' $id
    for folder in /tmp/wine-*/"$id" /tmp/.wine-*/"$id"; do
        [[ -e $folder ]] || continue
        rm -rf "$folder"
        rmdir "${folder%/*}" 2>/dev/null || true
    done
}
