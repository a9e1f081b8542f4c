# shellcheck shell=dash
# The access rule under the real udev daemon, run in the guest once per
# package:  udev-cases.sh BACKEND=/pkg/BACKEND ...
# Each /pkg/BACKEND holds the package's files in root/ and its maintainer
# scripts in control/. The tally device is attached first, then the package
# is installed as dpkg would (files, then postinst), as on a live system.
# shellcheck source=tests/vm/guest/guest-lib.sh
. /vm/guest-lib.sh

echo "root:x:0:0:root:/root:/bin/sh" >/etc/passwd
echo "member:x:1000:1000::/tmp:/bin/sh" >>/etc/passwd
echo "outsider:x:1001:1001::/tmp:/bin/sh" >>/etc/passwd
printf 'root:x:0:\nplugdev:x:46:member\nmember:x:1000:\noutsider:x:1001:\n' >/etc/group

mkdir -p /run /etc/udev/rules.d
# udevd in the foreground of a background job, so that its debug log stays
# in a file: a failure below reads there which rules it read and what each
# event of the device did. The file is opened for appending, so that the
# notes below land among udevd's lines in the order things happened.
: >/tmp/udevd.log
SYSTEMD_LOG_TARGET=console /lib/systemd/systemd-udevd --debug >>/tmp/udevd.log 2>&1 &
# note TEXT: a line of this script's own in udevd's log, marked "==".
note() { echo "== $*" >>/tmp/udevd.log; }
if ! wait_until 30 udevadm control --ping; then
    not_ok "systemd-udevd starts: $(tail -n 20 /tmp/udevd.log)"
    tap_summary udev
    exit 1
fi
udevadm trigger --action=add
udevadm settle --timeout=30 || not_ok "udev settles after the first trigger"

# From here on udevadm is a stand-in that notes each call and its status in
# udevd's log, and is the real one otherwise, but for its command
# $TALLY_FAIL_AT (control or trigger), which it fails when set, a trigger
# that waits for its events (--settle), which never ends where
# $TALLY_FAIL_AT is wait, the first call of its command $TALLY_LOSE_ONCE,
# which it ends with status 0 unsent, as udevd drops a message it refuses,
# and, where $TALLY_CUT_ONCE is set, the first trigger that waits, whose
# events it sends and whose wait it cuts short with timeout's status 124,
# starting udevd's queue that the case stopped: as the wait runs out with
# the events still queued behind others. So a failure's log shows each
# reload the postinst asked for beside udevd's answer to it.
mkdir -p /tmp/stand-in
cat >/tmp/stand-in/udevadm <<'STANDIN'
#!/bin/sh
echo "== udevadm $*" >>/tmp/udevd.log
if [ "$1" = "${TALLY_FAIL_AT-}" ]; then
    echo "udevadm $1: failed, as the test asks" >&2
    status=1
elif [ "${TALLY_FAIL_AT-}" = wait ] && [ "$1" = trigger ] && echo " $* " | grep -q -F ' --settle '; then
    echo "== udevadm $1: never ends, as the test asks" >>/tmp/udevd.log
    exec sleep 60
elif [ -n "${TALLY_CUT_ONCE-}" ] && [ "$1" = trigger ] && echo " $* " | grep -q -F ' --settle ' && [ ! -e /tmp/cut ]; then
    : >/tmp/cut
    # The words hold no spaces: the postinst's matches and sysfs paths.
    # shellcheck disable=SC2046
    /bin/udevadm $(echo " $* " | sed 's/ --settle / /')
    /bin/udevadm control --start-exec-queue
    echo "== udevadm $1: sent, its wait cut short, as the test asks" >>/tmp/udevd.log
    status=124
elif [ "$1" = "${TALLY_LOSE_ONCE-}" ] && [ ! -e /tmp/lost ]; then
    : >/tmp/lost
    echo "== udevadm $1: lost, as the test asks" >>/tmp/udevd.log
    status=0
else
    /bin/udevadm "$@"
    status=$?
fi
echo "== udevadm $1: status $status" >>/tmp/udevd.log
exit $status
STANDIN
chmod +x /tmp/stand-in/udevadm
PATH=/tmp/stand-in:$PATH
not_now="tally-send: udev could not apply the access rule now; it applies once the device is plugged in again"

# postinst_when_udevadm_fails: with the device attached and its last events
# run without the rule, the postinst ends with status 0 whichever udevadm
# command fails, or where the wait for the trigger's events never ends (and
# no event is sent), and says so in one line.
postinst_when_udevadm_fails() {
    rule_not_run "the failing udevadm cases" || return
    for command in control trigger wait; do
        case $command in
            wait) what="udevadm trigger --settle never ending" ;;
            *) what="udevadm $command failing" ;;
        esac
        TALLY_FAIL_AT=$command sh "$pkg/control/postinst" configure >/tmp/postinst.out 2>&1
        status=$?
        if [ "$status" -eq 0 ] && [ "$(grep -c -x -F "$not_now" /tmp/postinst.out)" -eq 1 ] &&
            [ "$(tail -n 1 /tmp/postinst.out)" = "$not_now" ]; then
            ok "postinst, $what: status 0, and one line says when access applies"
        else
            not_ok "postinst, $what: status $status, said '$(tr '\n' ';' </tmp/postinst.out)'"
        fi
    done
}

# nodes_tagged: the rule ran on both nodes' last events: each carries its
# uaccess tag.
nodes_tagged() {
    for node in $(tally_nodes); do
        udevadm info -q property -n "$node" | grep -q '^CURRENT_TAGS=.*:uaccess:' || return 1
    done
}

# rule_not_run NAME: the device's last events run without the rule, the
# package's files put back as dpkg unpacks them, and udevd's own look at
# its rules files (on events, 3 s apart at most) a moment old: as before the
# postinst of a first install. Where the nodes keep the rule's tag, the case
# NAME fails, and this too.
rule_not_run() {
    rm -f /usr/lib/udev/rules.d/70-tally-send.rules
    udevadm control --reload-rules
    timeout 30 udevadm trigger --settle --action=change --subsystem-match=usb --attr-match=idVendor=16d0 \
        --attr-match=idProduct=080e
    timeout 30 udevadm trigger --settle --action=change --subsystem-match=hidraw
    if nodes_tagged; then
        not_ok "$1: the nodes kept the rule's tag with the rule gone"
        return 1
    fi
    udevadm control --reload-rules
    cp -a "$pkg/root/." /
}

# lost_reload_is_retried: udevd may drop the postinst's reload while udevadm
# ends with status 0 (the postinst says how). With the rule not run, the
# postinst's first reload is lost: the postinst still applies the rule, and
# says nothing. Were udevd to take more than 3 s to the trigger's events, it
# would find the rule itself, and the case would pass without the
# postinst's second try: it can miss the fault, never invent one.
lost_reload_is_retried() {
    case_mark=$(lines /tmp/udevd.log)
    note "$backend: the lost reload's case begins"
    rule_not_run "postinst, its first reload lost" || return
    rm -f /tmp/lost
    TALLY_LOSE_ONCE=control sh "$pkg/control/postinst" configure >/tmp/postinst.out 2>&1
    status=$?
    if [ -e /tmp/lost ] && [ "$status" -eq 0 ] && [ ! -s /tmp/postinst.out ] && all_nodes_plugdev && nodes_tagged; then
        ok "postinst, its first reload lost: it tries again, both nodes are 0660 root:plugdev, and it says nothing"
    else
        not_ok "postinst, its first reload lost: status $status, said '$(tr '\n' ';' </tmp/postinst.out)', nodes $(node_modes | tr '\n' ';'), $(tags_said)"
        { echo "postinst, its first reload lost: what udevd did:"; udev_evidence; } >>/tmp/evidence
        echo "  udevd's evidence for this comes after the last case"
    fi
}

# queued_change_is_waited_for: a change queued against the old rules just
# before the postinst's reload holds the postinst's own events behind it;
# under load the wait for them runs out while they are still queued, and
# udevd then runs them, after the reload, under the rule. Here udevd's
# queue is stopped, a change is queued for both nodes, and the postinst's
# first wait is cut short as it starts the queue again: the postinst reads
# the nodes once udevd's queue has settled, finds the rule run, and says
# nothing. Before that it said the rule could not be applied.
queued_change_is_waited_for() {
    case_mark=$(lines /tmp/udevd.log)
    note "$backend: the queued change's case begins"
    rule_not_run "postinst, a change queued before its reload" || return
    udevadm control --stop-exec-queue
    udevadm trigger --action=change --subsystem-match=usb --attr-match=idVendor=16d0 --attr-match=idProduct=080e
    udevadm trigger --action=change --subsystem-match=hidraw
    rm -f /tmp/cut
    TALLY_CUT_ONCE=1 sh "$pkg/control/postinst" configure >/tmp/postinst.out 2>&1
    status=$?
    udevadm control --start-exec-queue
    if [ -e /tmp/cut ] && [ "$status" -eq 0 ] && [ ! -s /tmp/postinst.out ] && nodes_tagged; then
        ok "postinst, a change queued before its reload and its wait cut short: the rule runs, and it says nothing"
    else
        not_ok "postinst, a change queued before its reload and its wait cut short: status $status, said '$(tr '\n' ';' </tmp/postinst.out)', $(tags_said)"
        { echo "postinst, a change queued before its reload: what udevd did:"; udev_evidence; } >>/tmp/evidence
        echo "  udevd's evidence for this comes after the last case"
    fi
}

# tags_said: whether the rule ran on each node's last event, which its group
# and mode cannot tell: an event without the rule leaves them as they were.
tags_said() {
    for node in $(tally_nodes); do
        if udevadm info -q property -n "$node" | grep -q '^CURRENT_TAGS=.*:uaccess:'; then
            printf '%s: the rule ran on its last event; ' "$node"
        else
            printf '%s: its last event ran without the rule; ' "$node"
        fi
    done
}

# What tally-check's advice names beyond udevadm, as this guest has it:
# systemd-udevd is the job started above, not a unit; groupadd is shadow's,
# which busybox lacks. The stand-ins do what those do and nothing else.
cat >/tmp/stand-in/systemctl <<'STANDIN'
#!/bin/sh
[ "$*" = "restart systemd-udevd" ] || { echo "systemctl stand-in: only restart systemd-udevd, not: $*" >&2; exit 1; }
echo "== systemctl $*" >>/tmp/udevd.log
/bin/udevadm control --exit || exit 1
SYSTEMD_LOG_TARGET=console /lib/systemd/systemd-udevd --debug >>/tmp/udevd.log 2>&1 &
for _ in $(seq 30); do /bin/udevadm control --ping --timeout=1 2>/dev/null && exit 0; sleep 1; done
echo "systemctl stand-in: systemd-udevd does not answer" >&2
exit 1
STANDIN
cat >/tmp/stand-in/groupadd <<'STANDIN'
#!/bin/sh
[ "$*" = "--system plugdev" ] || { echo "groupadd stand-in: only --system plugdev, not: $*" >&2; exit 1; }
! grep -q '^plugdev:' /etc/group || { echo "groupadd: group 'plugdev' already exists" >&2; exit 9; }
echo "plugdev:x:46:" >>/etc/group
STANDIN
# apt's reinstall, as dpkg does it: the package's files, then its postinst.
cat >/tmp/stand-in/apt <<'STANDIN'
#!/bin/sh
[ "$*" = "install --reinstall tally-send" ] || { echo "apt stand-in: only install --reinstall tally-send, not: $*" >&2; exit 1; }
echo "== apt $*" >>/tmp/udevd.log
cp -a "$TALLY_PKG/root/." / && sh "$TALLY_PKG/control/postinst" configure
STANDIN
chmod +x /tmp/stand-in/systemctl /tmp/stand-in/groupadd /tmp/stand-in/apt

# fix_command: the command of tally-check's last fix line, as root runs it:
# without sudo, and without the words that follow it.
fix_command() {
    sed -n 's/^    fix: //p' /tmp/check.out | tail -n 1 | sed -e 's/, or replug the device.*//' -e 's/ (udevd .*//' \
        -e 's/, which puts .*//' -e 's/sudo //g'
}

# node_is_plugdev: the backend's node has the rule's group and mode.
node_is_plugdev() { [ "$(stat -c '%a %G' "$(backend_node)")" = "660 plugdev" ]; }

# node_without_rule: the backend's node as a plug-in leaves it where udev
# runs no rule of the package's: root's, 0600, which an event that sets no
# group or mode leaves as it is.
node_without_rule() {
    chgrp root "$(backend_node)"
    chmod 600 "$(backend_node)"
    timeout 30 udevadm trigger --settle "$(backend_node)"
    ! node_is_plugdev
}

# advice_mends NAME TEXT...: with the node's access broken by the case, a
# plugdev member's tally-check says each TEXT, and the command its fix
# names, run as root, gives the node back the rule's group and mode.
advice_mends() {
    broken=$1
    shift
    expect_check "$broken: it names the fix" 1 member "$@"
    command=$(fix_command)
    note "$backend: $broken: the fix: $command"
    fix_mark=$(lines /tmp/udevd.log)
    if sh -c "$command" >/tmp/fix.out 2>&1 && node_is_plugdev; then
        ok "$backend: $broken: the fix mends it: $command"
    elif refused_since "$fix_mark" && udevadm control --reload-rules >>/tmp/fix.out 2>&1 &&
        timeout 30 udevadm trigger --settle "$(backend_node)" >>/tmp/fix.out 2>&1 && node_is_plugdev; then
        # udevd's own race: the reload's message came before udevd took
        # its sender, and was refused while udevadm ended with status 0.
        # The reload and the trigger are sent again, not the whole fix,
        # whose first step (an rm) has been done.
        ok "$backend: $broken: the fix mends it: $command (its reload sent again: udevd refused the first as from no sender)"
    else
        not_ok "$backend: $broken: the fix, $command, said '$(tr '\n' ';' </tmp/fix.out)', node $(stat -c '%a %G' "$(backend_node)")"
        udev_log_since "$fix_mark"
    fi
}

# refused_since MARK: udevd refused a control message after line MARK of
# its log, as it does one that comes before it has taken its sender.
refused_since() { sed -n "$(($1 + 1)),\$p" /tmp/udevd.log | grep -q 'Invalid sender'; }
# udev_log_since MARK: udevd's lines on control messages and rules since
# line MARK of its log, and the test's notes of each udevadm call.
udev_log_since() {
    echo "  udevd's log since then, on reloads and rules:"
    sed -n "$(($1 + 1)),\$p" /tmp/udevd.log | grep -E '^== |Invalid sender|RELOAD|[Rr]eload|[Rr]ules' | tail -n 25 |
        sed 's/^/  | /'
}

# reload_until TEST...: the rules reloaded until TEST holds, three times at
# most, for the cases' own set-up, not what they prove: udevd may refuse a
# reload while udevadm ends with status 0. A reload taken again says so, with
# udevd's lines, so that a set-up that needed it is seen.
reload_until() {
    tries=1
    reload_mark=$(lines /tmp/udevd.log)
    udevadm control --reload-rules
    until "$@"; do
        echo "  reload $tries of the case's set-up not taken ($*):"
        udev_log_since "$reload_mark"
        [ "$tries" -lt 3 ] || return 1
        tries=$((tries + 1))
        reload_mark=$(lines /tmp/udevd.log)
        udevadm control --reload-rules
    done
}

# node_back: the backend's node, triggered, has the rule's access.
node_back() {
    timeout 30 udevadm trigger --settle "$(backend_node)"
    node_is_plugdev
}

# advice_cases: each fix tally-check names for the rule and udev, run as it
# says, on the node that the backend opens.
advice_cases() {
    rules=/usr/lib/udev/rules.d/70-tally-send.rules
    node=$(backend_node)
    for mask in link-to-null dangling-link; do
        case $mask in
            link-to-null) ln -s /dev/null /etc/udev/rules.d/70-tally-send.rules; said="is masked in /etc/udev/rules.d" ;;
            *) ln -s nowhere /etc/udev/rules.d/70-tally-send.rules; said="in /etc/udev/rules.d is no rule file" ;;
        esac
        reload_until node_without_rule || not_ok "$backend: $mask: the node keeps the rule's access past the mask"
        if [ "$entry" = "$first_entry" ]; then
            sh "$pkg/control/postinst" configure >/tmp/postinst.out 2>&1
            status=$?
            masked="tally-send: /etc/udev/rules.d/70-tally-send.rules masks the access rule, so udev does not apply it; once that is removed, the rule applies when the device is plugged in again"
            if [ "$status" -eq 0 ] && [ "$(cat /tmp/postinst.out)" = "$masked" ]; then
                ok "postinst, the rule hidden by a $mask: status 0, and its line names the mask"
            else
                not_ok "postinst, the rule hidden by a $mask: status $status, said '$(tr '\n' ';' </tmp/postinst.out)'"
            fi
        fi
        advice_mends "the rule hidden by a $mask" "$said" \
            "fix: sudo rm /etc/udev/rules.d/70-tally-send.rules && sudo udevadm control --reload-rules && sudo udevadm trigger --settle $node"
    done

    # The package's own rule emptied: the reinstall puts it back, and its
    # postinst applies it.
    : >"$rules"
    reload_until node_without_rule || not_ok "$backend: the package's rule emptied: the node keeps the rule's access"
    export TALLY_PKG="$pkg"
    advice_mends "the package's rule emptied" "is masked in /usr/lib/udev/rules.d" \
        "fix: sudo rm $rules && sudo apt install --reinstall tally-send, which puts the packaged rule back"

    # udevd takes the group's name as it loads the rules: started without
    # the group, it keeps none for the rule whatever is triggered.
    cp /etc/group /tmp/group.kept
    sed -i '/^plugdev:/d' /etc/group
    systemctl restart systemd-udevd
    node_without_rule || not_ok "$backend: no plugdev group: the node keeps the group"
    # The group made, a trigger alone leaves the node without it: udevd
    # still holds the rules it loaded without the group.
    groupadd --system plugdev
    timeout 30 udevadm trigger --settle "$node"
    if node_is_plugdev; then
        not_ok "$backend: no plugdev group: groupadd and a trigger alone gave the node the group"
    else
        ok "$backend: no plugdev group: groupadd and a trigger alone leave the node $(stat -c '%a %G' "$node")"
    fi
    sed -i '/^plugdev:/d' /etc/group
    advice_mends "no plugdev group" "this system has no group plugdev" \
        "fix: sudo groupadd --system plugdev && sudo systemctl restart systemd-udevd && sudo udevadm trigger --settle $node"
    cp /tmp/group.kept /etc/group
    systemctl restart systemd-udevd
    timeout 30 udevadm trigger --settle "$node"

    # The node without the rule's access, as after a plug-in under older
    # rules: the reload and the trigger give it back.
    chgrp root "$node"
    chmod 600 "$node"
    advice_mends "the node never had the rule" "fix: sudo udevadm control --reload-rules && sudo udevadm trigger --settle $node, or replug"

    # A later rule that sets the group again wins over the package's: the
    # fix's udevadm test names it.
    printf 'SUBSYSTEM=="hidraw|usb", ATTRS{idVendor}=="16d0", GROUP="root", MODE="0600"\n' >/etc/udev/rules.d/99-local.rules
    reload_until node_without_rule || not_ok "$backend: a later rule: the node keeps the rule's access"
    expect_check "a later rule wins: it names the fix" 1 member "a later rule sets its group or mode"
    test_command=$(sed -n 's/^    fix: .*: \(sudo udevadm test .*\) names each rule that does$/\1/p' /tmp/check.out | sed 's/sudo //g')
    if [ -n "$test_command" ] && sh -c "$test_command" >/tmp/fix.out 2>&1 && grep -q '99-local.rules' /tmp/fix.out &&
        grep -q '70-tally-send.rules' /tmp/fix.out; then
        ok "$backend: a later rule wins: $test_command names both rules"
    else
        not_ok "$backend: a later rule wins: '$test_command' said '$(tr '\n' ';' </tmp/fix.out)'"
    fi
    sed 's/^/  | /' /tmp/fix.out
    rm -f /etc/udev/rules.d/99-local.rules
    reload_until node_back || not_ok "$backend: after the advice cases, the node is not back to 0660 plugdev"
    [ -f "$rules" ] || not_ok "$backend: the advice cases removed the package's rule"
}

# postinst_in_a_chroot: in a chroot with this machine's /dev, /run and /proc
# bound in, as a chroot for building an image has them, whose /run/udev reaches the udevd outside, the postinst leaves udev
# alone: its udevadm there is a stand-in that notes each call in /run.
postinst_in_a_chroot() {
    jail=/tmp/jail
    mkdir -p "$jail/bin" "$jail/dev" "$jail/run" "$jail/proc" "$jail/tmp"
    cp /bin/busybox "$jail/bin/busybox"
    for applet in sh stat cat grep timeout; do ln -sf busybox "$jail/bin/$applet"; done
    printf '#!/bin/sh\necho "udevadm $*" >>/run/jail-udevadm\n' >"$jail/bin/udevadm"
    chmod +x "$jail/bin/udevadm"
    cp "$pkg/control/postinst" "$jail/tmp/postinst"
    mount --bind /dev "$jail/dev"
    mount --bind /run "$jail/run"
    mount -t proc proc "$jail/proc"
    rm -f /run/jail-udevadm
    chroot "$jail" /bin/sh /tmp/postinst configure >/tmp/postinst.out 2>&1
    status=$?
    umount "$jail/proc" "$jail/run" "$jail/dev"
    if [ "$status" -eq 0 ] && [ ! -s /tmp/postinst.out ] && [ ! -e /run/jail-udevadm ]; then
        ok "postinst in a chroot with /dev, /run and /proc bound in: status 0, no udevadm call, and it says nothing"
    else
        not_ok "postinst in a chroot: status $status, said '$(tr '\n' ';' </tmp/postinst.out)', called '$(tr '\n' ';' </run/jail-udevadm 2>/dev/null)'"
    fi
}

# send_as USER ARG...: tally-send as USER, status in $sent, output as send's.
send_as() {
    who=$1
    shift
    su -s /bin/sh "$who" -c 'exec /usr/bin/tally-send "$@"' tally-send "$@" \
        >/tmp/send.out 2>/tmp/send.err
    sent=$?
}

node_modes() {
    for node in $(tally_nodes); do echo "$node $(stat -c '%a %G' "$node")"; done
}

all_nodes_plugdev() {
    modes=$(node_modes)
    [ "$(echo "$modes" | wc -l)" -eq 2 ] && ! echo "$modes" | grep -v -q ' 660 plugdev$'
}

# rule_stat: what udevd compares to tell a changed rules file.
rule_stat() {
    stat -c 'inode %i, %s bytes, modified %y' /usr/lib/udev/rules.d/70-tally-send.rules 2>&1
}

# udev_rule_lines, for the evidence: udevd's log since this case began, its
# own lines and the notes among them, less the lines about one device and
# those that every reload repeats (the module index, the link and hardware
# databases).
udev_rule_lines() {
    sed -n "$((case_mark + 1)),\$p" |
        grep -v -E '^[^ =]+: |kernel module index|link configuration context|hwdb'
}

run_cases() {
    case_mark=$(lines /tmp/udevd.log)
    note "$backend: the case begins"
    rm -f /usr/bin/tally-send /usr/lib/udev/rules.d/70-tally-send.rules
    note "$backend: rule removed"
    udevadm control --reload-rules
    start_device main dummy_udc.0 16d0 080e || { not_ok "$backend: device starts"; return; }
    udevadm settle --timeout=30 || not_ok "$backend: udev settles after the device is attached"
    mkdir -p /usr/bin
    cp "$pkg/root/usr/bin/tally-send" /usr/bin/tally-send
    send_as member 1 0 0 0 0 0 0 0 0 0 0
    if sent_cleanly 1; then
        ok "$backend: without the rule, even a plugdev member gets status 1"
    else
        not_ok "$backend: without the rule: status $sent"
    fi

    # Installed as dpkg does it: the files, then postinst.
    cp -a "$pkg/root/." /
    note "$backend: rule installed: $(rule_stat)"
    udevd_answers "before the postinst"
    sh "$pkg/control/postinst" configure >/tmp/postinst.out 2>&1
    status=$?
    udevd_answers "after the postinst"
    if [ "$status" -eq 0 ] && [ ! -s /tmp/postinst.out ]; then
        ok "$backend: postinst ends with status 0, and says nothing"
    else
        not_ok "$backend: postinst: status $status, said '$(tr '\n' ';' </tmp/postinst.out)'"
    fi
    # The postinst waits for the events it triggered: access is there now.
    if all_nodes_plugdev; then
        ok "$backend: after postinst, both device nodes are 0660 root:plugdev"
    else
        not_ok "$backend: device nodes: $(node_modes | tr '\n' ';')"
        # Kept for the end of the run, where a failure's shortened log
        # still shows it past the failures that follow from this one.
        { echo "$backend: why the nodes lack the rule's access:"; udev_evidence; } >>/tmp/evidence
        echo "  $backend: udevd's evidence for this comes after the last case"
    fi

    mark=$(lines /tmp/main.out)
    send_as member 7 0 0 1 0 0 0 0 200 0 3
    member_status=$sent
    member_quiet=no
    sent_cleanly 0 && member_quiet=yes
    got=$(reports_since /tmp/main.out "$mark" 1)
    if [ "$member_quiet" = yes ] && [ "$(echo "$got" | head -n 1)" = "07 00 00 01 00 00 00 00 c8 00 03" ]; then
        ok "$backend: a plugdev member sends: status 0, report received"
    else
        not_ok "$backend: member: status $member_status, stderr '$(cat /tmp/send.err)', received '$got'"
    fi

    mark=$(lines /tmp/main.out)
    send_as outsider 9 9 9 9 9 9 9 9 9 9 9
    outsider_status=$sent
    outsider_quiet=no
    sent_cleanly 1 && outsider_quiet=yes
    send_as member 1 2 3 4 5 6 7 8 9 10 11
    got=$(reports_since /tmp/main.out "$mark" 1)
    if [ "$outsider_quiet" = yes ] && [ "$got" = "01 02 03 04 05 06 07 08 09 0a 0b" ]; then
        ok "$backend: a user outside plugdev gets status 1, and nothing is received"
    else
        not_ok "$backend: outsider: status $outsider_status, received '$got'"
    fi

    CHECK=/usr/bin/tally-check
    expect_check "a plugdev member reaches the device" 0 member "opens for you" \
        "tally-send can reach its device from this login"
    case $backend in
        libusb) denied="cannot open $(backend_node): Permission denied" ;;
        *) denied="cannot open: Failed to open a device with path '$(backend_node)': Permission denied" ;;
    esac
    expect_check "an outsider is told why not, and the fix" 1 outsider "$denied" \
        "you (outsider) are not in plugdev" "70-tally-send.rules is installed in /usr/lib/udev/rules.d" \
        "fix: sudo usermod -aG plugdev outsider, then log in again (no systemd-logind runs here, so a login at the seat gives no access)"
    # Once: the postinst is the same in every package.
    advice_cases
    [ "$entry" != "$first_entry" ] || {
        postinst_when_udevadm_fails
        lost_reload_is_retried
        queued_change_is_waited_for
        postinst_in_a_chroot
    }
    stop_device main
}

first_entry=${1-}
for entry in "$@"; do
    backend=${entry%%=*}
    pkg=${entry#*=}
    rm -f /tmp/main.out
    run_cases
done
[ ! -s /tmp/evidence ] || cat /tmp/evidence
tap_summary udev
