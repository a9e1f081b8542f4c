# shellcheck shell=sh
# tally-serve's own checks of an installed package, in the other release's
# root: sourced by tests/release/installed.sh, so it only defines; its hook
# tally_serve_installed runs with that script's $release and $package.
# The caller's variables, which shellcheck cannot follow from here:
# shellcheck disable=SC2154

# Its units where systemd looks, and not enabled: a listener is the
# administrator's choice.
serve_units_in_place() {
    for f in /usr/lib/systemd/system/tally-serve.service /usr/lib/systemd/system/tally-serve.socket; do
        [ -f "$f" ] || { echo "missing: $f"; return 1; }
    done
}
serve_units_not_enabled() { ! find /etc/systemd -name 'tally-serve*' | grep .; }
# It names the package's version.
serve_version() {
    out=$(tally-serve --version)
    status=$?
    version=$(dpkg-query -W -f='${Version}' "$package")
    [ "$status" -eq 0 ] && [ "$out" = "tally-serve $version" ] || { echo "status $status, printed '$out'"; return 1; }
}
tally_serve_installed() {
    tap_check "$release: tally-serve's units in place" serve_units_in_place
    tap_check "$release: tally-serve --version names the installed version" serve_version
    tap_check "$release: tally-serve's units are not enabled" serve_units_not_enabled
}
