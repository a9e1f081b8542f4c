# shellcheck shell=bash
# Wine as the tests run it on this machine. Debian 13's Wine 10 aborts
# ("free(): invalid pointer") whenever TMPDIR is set, to any value, so Wine
# always runs without it. Debian's Wine then makes its server's folder
# /tmp/wine-XXXXXX and names it in the prefix's file "wineserver"; a server
# that was killed leaves both, and the next server of that prefix fails on
# the stale name. So each session tidies its prefix before it starts and
# after its server has ended, and a run (scripts/test) tidies every prefix
# its sessions noted, however it ended. Sourced.
#   wine64 ARG...        Wine's 64-bit loader
#   wineserver ARG...    its server
#   wine_tidy PREFIX     removes the server folder of PREFIX and its name;
#                        only when no server of PREFIX runs
#   wine_end             ends the server of $WINEPREFIX, waits for it, and
#                        tidies the prefix: a session's EXIT trap
# Every prefix used is noted in $TMPDIR/wine-prefixes, where TMPDIR is set.
wine_note() {
    [[ -z ${TMPDIR-} || -z ${WINEPREFIX-} ]] || echo "$WINEPREFIX" >>"$TMPDIR/wine-prefixes"
}
wine64() { wine_note; env -u TMPDIR /usr/lib/wine/wine64 "$@"; }
wineserver() { wine_note; env -u TMPDIR /usr/lib/wine/wineserver "$@"; }
wine_end() {
    wineserver -k </dev/null >/dev/null 2>&1
    wineserver -w
    wine_tidy "$WINEPREFIX"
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
