# shellcheck shell=bash
# tally-serve's own package checks, sourced by tests/package/checks.sh's
# program_checks_read, so it only defines: what it adds to the shared checks, and
# the hooks tally_serve_deb (tests/package/check) and tally_serve_zip
# (tests/package/check-zip). Each runs with the caller's $work (the package
# unpacked in $work/root), and the Debian one with $package, $arch and
# $backend besides.
# The callers' variables, which shellcheck cannot follow from here, and
# theirs that it sets:
# shellcheck disable=SC2154,SC2034

# Its systemd units, in the Debian package; and in the zip, Windows'
# sockets DLL among what its exe may import.
serve_units=usr/lib/systemd/system
package_files+=("$serve_units/tally-serve.service" "$serve_units/tally-serve.socket" "$serve_units/tally-serve@.service"
    "$serve_units/tally-serve@.socket" "$serve_units/tally-serve-tsl.socket")
windows_imports_also[tally-serve]=ws2_32.dll

# tally-serve's service, sandboxed: systemd-analyze's exposure, 0.6 when
# measured on systemd 252, must stay at 0.7 or below (its threshold counts
# in tenths). The settings that score and the overall line are shown, or,
# where there are none, as when systemd-analyze cannot run, all it said.
service_exposure_low() {
    local out status=0
    out=$(systemd-analyze security --offline=yes --threshold=7 "$work/root/$serve_units/tally-serve.service" 2>&1) ||
        status=$?
    grep -E '^(✗|→)' <<<"$out" || printf '%s\n' "$out"
    return "$status"
}
# The socket on this machine's loopback alone, and nothing enables or
# starts a unit: the package links no unit into a target, and its
# maintainer scripts only have systemd read the units again.
listener_left_to_administrator() {
    local socket=$work/root/$serve_units/tally-serve.socket
    grep -E '^Listen' "$socket"
    [[ $(grep -E '^Listen' "$socket" | sort | tr '\n' ' ') == \
        "ListenDatagram=127.0.0.1:5840 ListenStream=127.0.0.1:5840 " ]] || return 1
    ! find "$work/root" -path '*/systemd/system/*.wants*' | grep . &&
        ! grep -nE '^[^#]*(enable|start|deb-systemd)' "$work/control/postinst" "$work/control/postrm"
}

# The TSL socket the same way, on port 8900, its sockets named for 5.0.
tsl_listener_left_to_administrator() {
    local socket=$work/root/$serve_units/tally-serve-tsl.socket
    grep -E '^(Listen|FileDescriptorName|Service)' "$socket"
    [[ $(grep -E '^(Listen|FileDescriptorName|Service)' "$socket" | sort | tr '\n' ' ') == \
        "FileDescriptorName=tsl50 ListenDatagram=127.0.0.1:8900 ListenStream=127.0.0.1:8900 Service=tally-serve.service " ]]
}

tally_serve_deb() {
    tap_check "$package $arch $backend: tally-serve.service's exposure is 0.7 or below" service_exposure_low
    tap_check "$package $arch $backend: tally-serve.socket listens on 127.0.0.1:5840, and nothing enables it" \
        listener_left_to_administrator
    tap_check "$package $arch $backend: tally-serve-tsl.socket listens for TSL 5.0 on 127.0.0.1:8900, not enabled" \
        tsl_listener_left_to_administrator
}

# The exe in the zip names the zip's version.
serve_names_its_version() {
    local out status
    out=$(wine64 "$work/root/tally-serve.exe" --version 2>"$work/err" </dev/null)
    status=$?
    echo "status $status, stdout '$out', stderr '$(cat "$work/err")'"
    [[ $status -eq 0 && $out == "tally-serve $version"$'\r' && ! -s "$work/err" ]]
}
# The readme says how to feed it and how to start it at logon.
readme_gives_serve() {
    local text want
    text=$(tr -d '\r' <"$readme")
    for want in "tally-serve --udp 127.0.0.1:5840" "schtasks /create /tn tally-serve /sc onlogon"; do
        grep -qF -- "$want" <<<"$text" || { echo "README-windows.txt lacks: $want"; return 1; }
    done
}
tally_serve_zip() {
    tap_check "zip: README-windows.txt gives tally-serve on the loopback and at logon" readme_gives_serve
    tap_check "zip: the packaged tally-serve.exe, under Wine, names version $version" serve_names_its_version
}
