# shellcheck shell=bash
# Private apt setups that read the machine's own Debian sources, for when
# the machine's lists do not hold what is needed: sources (deb-src), or the
# other supported release's packages. The machine's apt setup is left as it
# is. Sourced.
#   apt_private DIR TYPE RELEASES
#     writes sources, lists and a cache under DIR; TYPE is deb or deb-src;
#     RELEASES is "both" (this release and the other supported one) or
#     "other". Sets apt_private, the options for apt-get and apt-cache, and
#     apt_other, the other release's codename.
apt_private() {
    local dir=$1 type=$2 releases=$3 this f
    this=$(. /etc/os-release && echo "${VERSION_CODENAME-}")
    case $this in
        bookworm) apt_other=trixie ;;
        trixie) apt_other=bookworm ;;
        *) apt_other=$this ;;
    esac
    mkdir -p "$dir/sources.d" "$dir/lists/partial" "$dir/cache/archives/partial"
    # Each source as this machine names it, then again for the other release.
    _apt_private_each() {
        [[ $releases == other ]] || cat "$1"
        [[ $apt_other == "$this" ]] || sed -E "s/\b$this\b/$apt_other/g" "$1"
    }
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -e $f ]] || continue
        sed -E "s/^Types:.*/Types: $type/" "$f" >"$dir/one"
        _apt_private_each "$dir/one"
        echo
    done >"$dir/sources.d/debian.sources"
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -e $f ]] || continue
        sed -nE "s/^[[:space:]]*deb[[:space:]]+/$type /p" "$f" >"$dir/one"
        _apt_private_each "$dir/one"
    done >"$dir/sources.d/debian.list"
    rm -f "$dir/one"
    # shellcheck disable=SC2034 # the result, read by the caller
    apt_private=(-o Dir::Etc::SourceList="$dir/sources.d/debian.list"
        -o Dir::Etc::SourceParts="$dir/sources.d"
        -o Dir::State::Lists="$dir/lists"
        -o Dir::Cache="$dir/cache"
        -o APT::Sandbox::User=root)
}
