# shellcheck shell=bash
# Wine as the tests run it on this machine. Debian 13's Wine 10 aborts
# ("free(): invalid pointer") whenever TMPDIR is set, to any value, so Wine
# always runs without it; its server's folder then goes to
# /tmp/wine-XXXXXX/server-DEV-INODE, which wine_tidy removes once the
# server has ended. Sourced.
#   wine64 ARG...        Wine's 64-bit loader
#   wineserver ARG...    its server
#   wine_tidy PREFIX     removes the server folder of PREFIX
wine64() { env -u TMPDIR /usr/lib/wine/wine64 "$@"; }
wineserver() { env -u TMPDIR /usr/lib/wine/wineserver "$@"; }
wine_tidy() {
    local id folder
    id=$(stat -c '%d %i' "$1" 2>/dev/null) || return 0
    # shellcheck disable=SC2086 # the device and the inode, two words
    printf -v id 'server-%x-%x' $id
    for folder in /tmp/wine-*/"$id"; do
        [[ -e $folder ]] || continue
        rm -rf "$folder"
        rmdir "${folder%/*}" 2>/dev/null || true
    done
}
