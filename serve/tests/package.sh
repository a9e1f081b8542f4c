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
# starts a unit: the package links no unit into a target, and no
# maintainer script calls systemctl but to have systemd read the units
# again (the guest's cases prove what they do where systemd runs).
listener_left_to_administrator() {
    local socket=$work/root/$serve_units/tally-serve.socket
    grep -E '^Listen' "$socket"
    [[ $(grep -E '^Listen' "$socket" | sort | tr '\n' ' ') == \
        "ListenDatagram=127.0.0.1:5840 ListenStream=127.0.0.1:5840 " ]] || return 1
    ! find "$work/root" -path '*/systemd/system/*.wants*' | grep . &&
        ! grep -nE '^[^#]*systemctl' "$work/control/postinst" "$work/control/prerm" "$work/control/postrm" |
            grep -v 'systemctl --system daemon-reload >/dev/null || true$'
}

# deb-systemd-helper as the maintainer scripts call it where systemd does
# not run (a chroot, an image being built; this machine): a stand-in that
# notes each call, and holds the state that a row gives it. Row: the
# script and its arguments, the state (none: no record of the units; off:
# recorded, not enabled; on: recorded and enabled), then the calls each
# unit gets, UNIT standing for its name, in order. Every unit the package
# ships is named by each script, and on a first install none is enabled.
helper_cases=(
    "postinst configure|none|debian-installed UNIT;update-state UNIT"
    "postinst configure 1.1.0|off|debian-installed UNIT;was-enabled UNIT;update-state UNIT"
    "postinst configure 1.1.0|on|debian-installed UNIT;was-enabled UNIT;enable UNIT;update-state UNIT"
    "postrm remove|on|"
    "postrm purge|on|purge UNIT"
    "prerm upgrade 1.2.1|on|"
)
helper_calls_each_unit() {
    local stubs=$work/helper-stubs row script state per units unit want got failed=0
    mkdir -p "$stubs"
    # udevadm answers that no tally device is attached; systemctl and
    # deb-systemd-invoke, where systemd runs here, do nothing.
    printf '#!/bin/sh\nexit 0\n' >"$stubs/udevadm"
    cp "$stubs/udevadm" "$stubs/systemctl"
    cp "$stubs/udevadm" "$stubs/deb-systemd-invoke"
    cat >"$stubs/deb-systemd-helper" <<'STUB'
#!/bin/sh
[ "$1" = --quiet ] && shift
echo "$*" >>"$HELPER_LOG"
case $1:$HELPER_STATE in
    debian-installed:none | was-enabled:none | was-enabled:off) exit 1 ;;
esac
exit 0
STUB
    chmod +x "$stubs/udevadm" "$stubs/systemctl" "$stubs/deb-systemd-invoke" "$stubs/deb-systemd-helper"
    units=$(find "$work/root/$serve_units" \( -name 'tally-serve*.service' -o -name 'tally-serve*.socket' \) \
        ! -name '*@.*' -printf '%f\n' | sort)
    echo "the units: $(echo "$units" | tr '\n' ' ')"
    for row in "${helper_cases[@]}"; do
        IFS='|' read -r script state per <<<"$row"
        want=
        if [[ -n $per ]]; then
            for unit in $units; do
                want+="${per//UNIT/$unit};"
            done
        fi
        : >"$work/helper.log"
        # shellcheck disable=SC2086 # the script, then its arguments
        HELPER_LOG=$work/helper.log HELPER_STATE=$state PATH="$stubs:$PATH" \
            /bin/sh "$work/control/"$script >"$work/helper.out" 2>&1 || { echo "$row: status $?"; failed=1; }
        got=$(tr '\n' ';' <"$work/helper.log")
        echo "$script ($state): $got"
        [[ $got == "$want" && ! -s $work/helper.out ]] || { echo "  wanted: $want; said: $(cat "$work/helper.out")"; failed=1; }
    done
    return "$failed"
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
    tap_check "$package $arch $backend: the maintainer scripts record, enable only where enabled before, and purge every unit" \
        helper_calls_each_unit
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
