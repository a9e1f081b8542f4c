# shellcheck shell=bash
# Debian roots made with debootstrap (minbase) from the mirror that this
# machine's apt sources name, kept in the cache and made anew once a month.
# Sourced by tests/release/run (the other release's chroot) and
# tests/vm/seat-root (the systemd guest's root).
#   root_mirror                      the first archive (not security) address
#   root_fresh STAMP SECONDS         STAMP holds a time less than SECONDS ago
#   root_debootstrap SUITE DIR LOG [ARG...]
#                                    makes DIR anew with debootstrap and ARGs,
#                                    its output in LOG, shown on failure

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

root_debootstrap() {
    local suite=$1 dir=$2 log=$3
    shift 3
    rm -rf "$dir"
    mkdir -p "$(dirname "$log")"
    debootstrap --variant=minbase "$@" "$suite" "$dir" "$(root_mirror)" >"$log" 2>&1 ||
        { tail -n 20 "$log" >&2; return 1; }
}
