# shellcheck shell=dash
# The package as a user takes it, in the systemd guest, once per package:
#   seat-cases.sh NAME=/vm/pkg/NAME.deb ...
# NAME is the back end, or static for the static build (libusb's back end);
# repos=DIR, where given, holds two releases' apt repositories
# (tests/release/repository), which the package is then taken from.
# "seat" is logged in on tty1 by autologin, which gives an active session on
# seat0; "other" is logged in nowhere; neither is in plugdev. "member" is in
# plugdev, and logged in nowhere either. The tally device is attached first,
# then each package goes in with apt over the one before, its dependencies
# from apt's own lists and cache (tests/vm/seat-root), as on a live system;
# the last is removed and purged, and then taken from the first release's
# repository and upgraded from the later's. Access follows the user logged
# in at the seat, not a process, so each user's runs are made with runuser.
# shellcheck source=tests/vm/guest/guest-lib.sh
. /vm/guest-lib.sh
export SYSTEMD_COLORS=0

# udevd logs every rule it reads and every event to the journal, which a
# failure below reads.
udev_log() { journalctl -u systemd-udevd -o short-monotonic --no-pager; }
udevadm control --log-level=debug || not_ok "udevd takes the debug log level"

useradd -m seat
useradd -m other
useradd -m -G plugdev member
dropin=/etc/systemd/system/getty@tty1.service.d/autologin.conf
# Debian's getty@ passes -o '-p -- \u': with -o given, agetty adds no -f of
# its own, and login would ask for a password.
# Each waits on systemd, so each says first what it waits for: a guest that
# hangs there names the step on the console.
autologin_on() {
    echo "  seat: getty@tty1 restarts, logging seat in"
    mkdir -p "${dropin%/*}"
    printf '%s\n' '[Service]' 'ExecStart=' \
        "ExecStart=-/sbin/agetty -o '-p -f -- \\\\u' --noclear --autologin seat %I \$TERM" >"$dropin"
    systemctl daemon-reload
    systemctl restart getty@tty1.service
}
autologin_off() {
    echo "  seat: systemd reloads, getty@tty1 without autologin"
    rm -f "$dropin"
    systemctl daemon-reload
}

# The seat user's active session on seat0, by its id; Debian 13 also keeps a
# manager session of the user's, with no seat, which outlives it.
seat_session() {
    for id in $(loginctl list-sessions --no-legend | awk '{ print $1 }'); do
        if [ "$(loginctl show-session "$id" -p Name --value)" = seat ] &&
            [ "$(loginctl show-session "$id" -p Seat --value)" = seat0 ] &&
            [ "$(loginctl show-session "$id" -p Active --value)" = yes ]; then
            echo "$id"
            return 0
        fi
    done
    return 1
}
seat_logged_in() { seat_session >/dev/null; }
seat_logged_out() { ! seat_session >/dev/null; }

acl_names_seat() { getfacl -p "$1" 2>/dev/null | grep -qx 'user:seat:rw-'; }
acl_names_nobody() { ! getfacl -p "$1" 2>/dev/null | grep -q '^user:seat:'; }
both_nodes() { for node in $(tally_nodes); do "$1" "$node" || return 1; done; }
both_named() { [ "$(tally_nodes | wc -l)" -eq 2 ] && both_nodes acl_names_seat; }
show_nodes() {
    for node in $(tally_nodes); do
        echo "  $(getfacl -p "$node" 2>/dev/null | tr '\n' ' ')"
        echo "  $node: $(udevadm info -q property -n "$node" | grep -E '^(CURRENT_)?TAGS=' | tr '\n' ' ')"
    done
}
tagged() {
    for node in $(tally_nodes); do
        tags=$(udevadm info -q property -n "$node" | sed -n 's/^TAGS=//p')
        case $tags in *:uaccess:*) ;; *) return 1 ;; esac
        case $tags in *:seat:*) ;; *) return 1 ;; esac
    done
}

printf '#!/bin/sh\nexec runuser -u seat -- /usr/bin/tally-send "$@"\n' >/vm/as-seat
printf '#!/bin/sh\nexec runuser -u other -- /usr/bin/tally-send "$@"\n' >/vm/as-other
printf '#!/bin/sh\nexec runuser -u member -- /usr/bin/tally-send "$@"\n' >/vm/as-member
chmod +x /vm/as-seat /vm/as-other /vm/as-member

# What the rule gives each node: mode 0660, owner root, group plugdev.
node_modes() { for node in $(tally_nodes); do echo "$node $(stat -c '%a %U %G' "$node")"; done; }
nodes_are() {
    modes=$(node_modes)
    [ "$(echo "$modes" | wc -l)" -eq 2 ] && ! echo "$modes" | grep -v -q " $1\$"
}
# root_only: each node is root's, owner and group, others may not write it,
# and no ACL names seat: the kernel's 0600 for hidraw, udev's own 0664 for USB.
root_only() {
    for node in $(tally_nodes); do
        [ "$(stat -c '%U %G' "$node")" = "root root" ] && [ -z "$(find "$node" -perm /002)" ] &&
            acl_names_nobody "$node" || return 1
    done
}
# The packages that DEB depends on, one a line.
depends_of() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -E 's/^ *//; s/[ (|].*//' | grep .; }
installed_now() { dpkg-query -W -f '${db:Status-Abbrev}' "$1" 2>/dev/null | grep -q '^ii'; }
# Which package holds /usr/bin/tally-send, by name, or none.
holder() { dpkg-query -S /usr/bin/tally-send 2>/dev/null | sed 's/:.*//'; }

# refused AS NAME: a run by AS gives status 1 and sends nothing: the seat
# user's report after it is the next the device reads.
refused() {
    mark=$(lines /tmp/main.out)
    SEND=$1
    send 9 9 9 9 9 9 9 9 9 9 9
    refused_status=$sent
    refused_quiet=no
    sent_cleanly 1 && refused_quiet=yes
    SEND=/vm/as-seat
    send 1 2 3 4 5 6 7 8 9 10 11
    got=$(reports_since /tmp/main.out "$mark" 1)
    if [ "$refused_quiet" = yes ] && [ "$(echo "$got" | head -n 1)" = "01 02 03 04 05 06 07 08 09 0a 0b" ]; then
        ok "$backend: $2: status 1, and nothing is received"
    else
        not_ok "$backend: $2: status $refused_status, received '$got'"
    fi
}

start_device main dummy_udc.0 16d0 080e --pace 1 || { not_ok "device starts"; tap_summary seat; exit 1; }
autologin_on
if wait_until 120 seat_logged_in; then
    ok "seat is logged in on tty1, in an active session on seat0 (session $(seat_session))"
else
    not_ok "no seat session: $(loginctl list-sessions --no-legend | tr '\n' ';')"
    tap_summary seat
    exit 1
fi
loginctl list-sessions
if both_nodes acl_names_nobody; then
    ok "before the package, no ACL names the seat user"
else
    not_ok "before the package: $(show_nodes)"
fi

installed=
repos=
for entry in "$@"; do
    backend=${entry%%=*}
    if [ "$backend" = repos ]; then
        repos=${entry#*=}
        continue
    fi
    package=$(dpkg-deb -f "${entry#*=}" Package)
    udevd_answers "before apt-get install"
    if ! apt-get install -y -q --no-install-recommends "${entry#*=}" >/tmp/apt.log 2>&1; then
        not_ok "$backend: apt-get installs the package: $(tail -n 5 /tmp/apt.log)"
        continue
    fi
    if [ -n "$installed" ] && [ "$installed" != "$package" ]; then
        if [ "$(holder)" = "$package" ] && ! dpkg-query -W -f '${Status}' "$installed" 2>/dev/null | grep -q ' installed$'; then
            ok "$backend: $package goes on in place of $installed"
        else
            not_ok "$backend: $package in place of $installed: tally-send is $(holder)'s, and $installed is '$(dpkg-query -W -f '${Status}' "$installed" 2>&1)'"
        fi
    fi
    installed=$package
    missing=
    for dependency in $(depends_of "${entry#*=}"); do
        installed_now "$dependency" || missing="$missing $dependency"
    done
    if [ -z "$missing" ]; then
        ok "$backend: apt installs $package with what it depends on, from the root's own lists and cache:" \
            "$(depends_of "${entry#*=}" | tr '\n' ' ' | grep . || echo nothing)"
    else
        not_ok "$backend: after apt-get install, not installed:$missing"
    fi
    udevd_answers "after apt-get install"
    program_cases seat_installed
    if grep -q -F "tally-send: udev" /tmp/apt.log; then
        not_ok "$backend: the postinst could not apply the rule: $(grep -B 3 -F "tally-send: udev" /tmp/apt.log | tr '\n' ';')"
    fi
    udevadm settle --timeout=30 || not_ok "$backend: udev settles after the install"
    if wait_until 30 both_named && tagged && nodes_are "660 root plugdev"; then
        ok "$backend: after apt-get install, both nodes are 0660 root plugdev, ACLs give seat rw, tagged uaccess and seat"
    else
        not_ok "$backend: after the install: $(show_nodes)"
        udev_evidence
    fi
    show_nodes

    SEND=/vm/as-seat
    expect_report "the seat user sends: status 0, report received" "07 00 00 01 00 00 00 00 c8 00 03" \
        7 0 0 1 0 0 0 0 200 0 3
    SEND=/vm/as-member
    expect_report "a user in plugdev sends: status 0, report received" "00 01 02 03 00 00 00 00 ff 00 01" \
        0 1 2 3 0 0 0 0 255 0 1
    refused /vm/as-other "a user at no seat"
    if [ "$backend" != hidraw ]; then
        # libusb detaches usbhid for its run; the hidraw node comes back new.
        if wait_until 30 both_named; then
            ok "$backend: the hidraw node made anew after the run has the ACL again"
        else
            not_ok "$backend: after the run: $(show_nodes)"
        fi
    fi
    # logind runs here, and the other user is logged in at no seat.
    CHECK=/usr/bin/tally-check
    expect_check "the device opens for the seat user" 0 seat "opens for you"
    expect_check "the device opens for a user in plugdev" 0 member "opens for you"
    expect_check "a user at no seat is told of the group and the seat" 1 other "you (other) are not in plugdev" \
        "fix: sudo usermod -aG plugdev other, then log in again; or log in at this machine's seat"

    autologin_off
    loginctl terminate-session "$(seat_session)"
    if wait_until 60 seat_logged_out && wait_until 30 both_nodes acl_names_nobody; then
        ok "$backend: once the session ends, no ACL names the seat user"
    else
        not_ok "$backend: after the session: $(show_nodes)"
    fi
    mark=$(lines /tmp/main.out)
    SEND=/vm/as-seat
    send 5 5 5 5 5 5 5 5 5 5 5
    logged_out_status=$sent
    logged_out_quiet=no
    sent_cleanly 1 && logged_out_quiet=yes
    autologin_on
    if wait_until 120 seat_logged_in && wait_until 30 both_named; then
        ok "$backend: a new login brings the ACL back"
    else
        not_ok "$backend: after a new login: $(show_nodes)"
    fi
    send 1 2 3 4 5 6 7 8 9 10 11
    got=$(reports_since /tmp/main.out "$mark" 1)
    if [ "$logged_out_quiet" = yes ] && [ "$(echo "$got" | head -n 1)" = "01 02 03 04 05 06 07 08 09 0a 0b" ]; then
        ok "$backend: the seat user, logged out, got status 1 and sent nothing; logged in again, sends"
    else
        not_ok "$backend: logged out: status $logged_out_status, received '$got'"
    fi
    program_cases seat
done

# Removed, the package leaves no rule, and the device plugged in again has
# the kernel's own access (root's alone); purged, nothing of it is left.
if [ -n "$installed" ]; then
    backend=$installed
    if ! apt-get remove -y -q "$installed" >/tmp/apt.log 2>&1; then
        not_ok "apt-get removes $installed: $(tail -n 5 /tmp/apt.log)"
    elif [ -e /usr/lib/udev/rules.d/70-tally-send.rules ] || [ -e /usr/bin/tally-send ]; then
        not_ok "removed, $installed leaves $(ls /usr/lib/udev/rules.d/70-tally-send.rules /usr/bin/tally-send 2>/dev/null)"
    else
        program_cases seat_removed
        # The postrm reloads udev's rules and triggers no event: until the
        # device is plugged in again, its nodes keep what they had.
        echo "  removed, before the device is plugged in again: $(node_modes | tr '\n' ';') $(show_nodes)"
        stop_device main
        if start_device main dummy_udc.0 16d0 080e --pace 1 && udevadm settle --timeout=30 && wait_until 30 root_only; then
            ok "$installed removed: no rule, and the device plugged in again is root's alone, with no ACL for seat"
        else
            not_ok "$installed removed, the device plugged in again: $(node_modes | tr '\n' ';') $(show_nodes)"
        fi
    fi
    if ! apt-get purge -y -q "$installed" >/tmp/apt.log 2>&1; then
        not_ok "apt-get purges $installed: $(tail -n 5 /tmp/apt.log)"
    else
        # Not installed, and no configuration files left ("rc"): none, or "pn".
        case $(dpkg-query -W -f '${db:Status-Abbrev}' "$installed" 2>/dev/null) in
            "" | ?n*) ok "$installed purged: dpkg holds nothing of it" ;;
            *) not_ok "purged, $installed is still known to dpkg: $(dpkg-query -W -f '${db:Status-Abbrev}' "$installed" 2>&1)" ;;
        esac
        program_cases seat_purged
    fi
fi

# The release's apt repository as a user takes it: the one line that adds
# it, with signed-by, then apt install; then the later release's, and apt
# upgrade. This source's lists are kept apart: the root's own name an
# archive that the guest cannot reach, and stay as they are. What the
# package depends on stayed installed after the purge.
if [ -n "$repos" ]; then
    backend=repository
    apt_dir=/tmp/apt-repo
    use_repository() {
        rm -rf "$apt_dir"
        mkdir -p "$apt_dir/sources.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
        echo "deb [signed-by=$repos/$1/tally-send-archive-keyring.gpg] file:$repos/$1 stable main" \
            >"$apt_dir/sources.d/tally-send.list"
    }
    repo_apt() {
        apt-get -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources.d" \
            -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" "$@" >>/tmp/apt.log 2>&1
    }
    version_in() {
        awk '/^Package: / { p = $2 } /^Version: / && p == "tally-send" { print $2; exit }' \
            "$repos/$1/dists/stable/main/binary-$(dpkg --print-architecture)/Packages"
    }
    dpkg_says() { dpkg-query -W -f '${db:Status-Abbrev}${Version}' tally-send 2>&1; }
    # from_release NAME STEP [PACKAGE]: the release NAME's repository, then
    # apt STEP (install or upgrade), of PACKAGE where named.
    from_release() {
        : >/tmp/apt.log
        want=$(version_in "$1")
        if use_repository "$1" && repo_apt update && repo_apt -y --no-install-recommends "$2" ${3:+"$3"} &&
            [ "$(dpkg_says)" = "ii $want" ]; then
            ok "the $1 release's repository, added with signed-by: apt $2 takes tally-send $want"
        else
            not_ok "the $1 release's repository, apt $2: dpkg says '$(dpkg_says)', not 'ii $want': $(tail -n 5 /tmp/apt.log)"
        fi
        program_cases seat_installed
        udevadm settle --timeout=30
        if wait_until 30 both_named && nodes_are "660 root plugdev"; then
            ok "after apt $2 from the $1 release's repository, both nodes are 0660 root plugdev, ACLs give seat rw"
        else
            not_ok "after apt $2 from the $1 release's repository: $(node_modes | tr '\n' ';') $(show_nodes)"
        fi
        SEND=/vm/as-seat
        expect_report "the seat user sends, $1 release" "0b 0a 09 08 07 06 05 04 03 02 01" 11 10 9 8 7 6 5 4 3 2 1
        SEND=/vm/as-member
        expect_report "a user in plugdev sends, $1 release" "ff 00 00 00 00 00 00 00 00 00 ff" 255 0 0 0 0 0 0 0 0 0 255
        program_cases seat_running
    }
    from_release first install tally-send
    from_release later upgrade
fi
stop_device main
tap_summary seat
