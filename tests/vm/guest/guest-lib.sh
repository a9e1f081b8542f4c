# shellcheck shell=dash
# Helpers for guest scripts: virtual tally devices and checks. Sourced. The
# count of checks (ok, not_ok, tap_summary) is the harness's own, which
# tests/vm/boot copies in beside this file.
# shellcheck source=tests/lib/tap.sh
. /vm/tap.sh

# wait_until SECONDS COMMAND...: polls COMMAND every 50 ms until it
# succeeds, for SECONDS by the clock however long COMMAND itself takes.
wait_until() {
    deadline=$(($(date +%s) + $1))
    shift
    while ! "$@" 2>/dev/null; do
        [ "$(date +%s)" -ge "$deadline" ] && return 1
        sleep 0.05
    done
}

# How many HID devices VVVV:PPPP (upper-case hex) the host side has bound to
# a hidraw node, that is, how many tally-send could find and open. A device
# counts once its node is in /dev: the kernel lists the node in sysfs before
# devtmpfs has made it, and a run or a chmod in between finds no node.
host_count() {
    n=0
    for d in /sys/bus/hid/devices/0003:"$1":"$2".*/hidraw/hidraw*; do
        [ -c "/dev/${d##*/}" ] && n=$((n + 1))
    done
    echo $n
}
host_sees() { [ "$(host_count "$1" "$2")" -ge "${3:-1}" ]; }

# The same for the USB devices VVVV:PPPP with their node in /dev/bus/usb,
# bound to a HID driver or not: a program on the libusb back end that holds
# the device takes it from usbhid, and its hidraw node goes, as soon as it
# is back.
usb_count() {
    n=0
    for d in /sys/bus/usb/devices/*; do
        if [ "$(cat "$d/idVendor" 2>/dev/null)" = "$(echo "$1" | tr A-F a-f)" ] &&
            [ "$(cat "$d/idProduct")" = "$(echo "$2" | tr A-F a-f)" ] &&
            [ -c "$(printf '/dev/bus/usb/%03d/%03d' "$(cat "$d/busnum")" "$(cat "$d/devnum")")" ]; then
            n=$((n + 1))
        fi
    done
    echo $n
}
usb_sees() { [ "$(usb_count "$1" "$2")" -ge "${3:-1}" ]; }

# start_device NAME UDC VENDOR PRODUCT [OPTION...]: a virtual device printing
# hex lines to /tmp/NAME.out, with tally-device's OPTIONs; waits until the
# host can use this one device: until $device_seen (host_sees by default,
# or usb_sees) counts it.
start_device() {
    device_name=$1
    device_udc=$2
    vendor=$(echo "$3" | tr a-f A-F)
    product=$(echo "$4" | tr a-f A-F)
    shift 4
    seen=${device_seen:-host_sees}
    already=$(${seen%_sees}_count "$vendor" "$product")
    tally-device --udc "$device_udc" --vendor "$vendor" --product "$product" --format hex "$@" \
        >"/tmp/$device_name.out" 2>"/tmp/$device_name.err" &
    echo $! >"/tmp/$device_name.pid"
    if ! wait_until 20 "$seen" "$vendor" "$product" $((already + 1)); then
        echo "guest: device $device_name ($vendor:$product on $device_udc) never reached the host:"
        cat "/tmp/$device_name.err"
        return 1
    fi
}

# stop_device NAME [SIGNAL]: SIGTERM by default; the gadget must be gone
# afterwards.
stop_device() {
    pid=$(cat "/tmp/$1.pid")
    kill "-${2:-TERM}" "$pid"
    wait "$pid"
    status=$?
    if [ "$status" -ne 0 ] || [ -e "/sys/kernel/config/usb_gadget/tally-device-$pid" ]; then
        not_ok "device $1 stops cleanly (status $status, gadgets left: $(ls /sys/kernel/config/usb_gadget))"
        return 1
    fi
}

lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
has_lines() { [ "$(lines "$1")" -ge "$2" ]; }

# reports_since FILE MARK COUNT: waits up to 10 s for COUNT reports past
# line MARK of FILE (a count taken with lines), then prints every report past
# it, so that any extra report shows too.
reports_since() {
    wait_until 10 has_lines "$1" $(($2 + $3))
    sed -n "$(($2 + 1)),\$p" "$1"
}

# send ARG...: runs tally-send, leaving its status in $sent, its output in
# /tmp/send.out and /tmp/send.err, and its time in $send_took (1.23 s).
send() {
    send_began=$(uptime_cs)
    "$SEND" "$@" >/tmp/send.out 2>/tmp/send.err
    sent=$?
    send_took=$(seconds_since "$send_began")
}

# send_context: what a case script adds to the line of a run that failed,
# after the run (the Windows guest: what Wine listed then); nothing here.
send_context() { :; }

# sent_cleanly STATUS: the last send ended so and printed nothing.
sent_cleanly() {
    [ "$sent" -eq "$1" ] && [ ! -s /tmp/send.out ] && [ ! -s /tmp/send.err ]
}

# uptime_cs: the guest's uptime in hundredths of a second;
# seconds_since CS: the seconds since that, as 1.23.
uptime_cs() { read -r up _ </proc/uptime && echo "${up%.*}${up#*.}"; }
seconds_since() {
    now=$(uptime_cs)
    d=$((now - $1))
    printf '%d.%02d' $((d / 100)) $((d % 100))
}

# The cases below read the device's reports from /tmp/main.out and name the
# build under test by $backend, which the case script sets for each build.
backend=${backend:-tally-send}

# The usage line as the build under test prints it; a Windows build ends it
# with CR LF (usage_line_crlf).
usage_file=/tmp/usage.expected
echo "I need 11 args, 8 tallys, talent, 2 GPIs" >"$usage_file"
usage_line_crlf() { printf 'I need 11 args, 8 tallys, talent, 2 GPIs\r\n' >"$usage_file"; }

# expect_report NAME EXPECTED_HEX ARG...: one send, one report received.
expect_report() {
    name=$1
    expected=$2
    shift 2
    mark=$(lines /tmp/main.out)
    send "$@"
    if ! sent_cleanly 0; then
        # A run that failed while its report reached the device all the same
        # gave up waiting for its write, where one that sent nothing found
        # no device, or none it could open.
        not_ok "$backend: $name: status $sent after $send_took s, stdout '$(cat /tmp/send.out)', stderr '$(cat /tmp/send.err)'$(send_context); the device then received '$(reports_since /tmp/main.out "$mark" 1 | tr '\n' ';')'"
        return
    fi
    got=$(reports_since /tmp/main.out "$mark" 1 | head -n 1)
    if [ "$got" = "$expected" ]; then
        ok "$backend: $name"
    else
        not_ok "$backend: $name: received '$got', expected '$expected'"
    fi
}

# A report sent after a case that must send nothing: if it is the next line
# the device reads, nothing came before it.
sentinel=" 1 2 3 4 5 6 7 8 9 10 11"
sentinel_hex="01 02 03 04 05 06 07 08 09 0a 0b"

expect_usage() {
    name=$1
    shift
    mark=$(lines /tmp/main.out)
    send "$@"
    if [ "$sent" -ne 1 ] || ! cmp -s /tmp/send.out "$usage_file" || [ -s /tmp/send.err ]; then
        not_ok "$backend: $name: status $sent, stdout '$(cat /tmp/send.out)', stderr '$(cat /tmp/send.err)'"
        return
    fi
    # shellcheck disable=SC2086
    send $sentinel
    got=$(reports_since /tmp/main.out "$mark" 1)
    if [ "$(echo "$got" | head -n 1)" = "$sentinel_hex" ]; then
        ok "$backend: $name"
    else
        not_ok "$backend: $name: the sentinel's status $sent, the device received '$got'"
    fi
}

# device_cases BURST: with the main device attached, the value table, the
# wrong counts and a burst of BURST back-to-back runs.
device_cases() {
    expect_report "all zero" "00 00 00 00 00 00 00 00 00 00 00" 0 0 0 0 0 0 0 0 0 0 0
    expect_report "each byte in place" "01 02 03 04 05 06 07 08 09 0a 0b" 1 2 3 4 5 6 7 8 9 10 11
    expect_report "all 255" "ff ff ff ff ff ff ff ff ff ff ff" 255 255 255 255 255 255 255 255 255 255 255
    expect_report "wrapping and signs" "00 2c ff 80 7f 05 07 0c 03 0a 00" \
        256 300 -1 -128 -129 +5 "   7" 12abc 3.9 010 0x10
    expect_report "text, empty and huge" "00 00 01 ff 00 ff 2c 00 00 00 09" \
        abc "" 4294967297 -4294967297 -h 18446744073709551615 \
        10000000000000000000000000000000000000300 "$(printf '\302\240')5" " " "+" "9zz"

    expect_usage "no arguments"
    expect_usage "one argument" -h
    expect_usage "ten arguments" 1 2 3 4 5 6 7 8 9 10
    expect_usage "twelve arguments" 1 2 3 4 5 6 7 8 9 10 11 12

    # Back-to-back runs: every report arrives, in order. Each run's time
    # (the guest's clock, to 10 ms) goes with a failure, so that a run that
    # ran out of a wait inside it (Windows' hidapi gives a write 1 s) tells
    # itself from one that failed at once.
    mark=$(lines /tmp/main.out)
    burst_failed=""
    burst_times=""
    i=0
    while [ $i -lt "$1" ]; do
        started=$(uptime_cs)
        send $i 0 0 0 0 0 0 0 0 0 $((255 - i))
        took=$(seconds_since "$started")
        burst_times="$burst_times $took"
        [ "$sent" -eq 0 ] || burst_failed="$burst_failed run $i: status $sent after $took s, stderr '$(head -c 300 /tmp/send.err)'$(send_context);"
        i=$((i + 1))
    done
    expected=$(i=0; while [ $i -lt "$1" ]; do printf '%02x 00 00 00 00 00 00 00 00 00 %02x\n' $i $((255 - i)); i=$((i + 1)); done)
    got=$(reports_since /tmp/main.out "$mark" "$1")
    if [ -z "$burst_failed" ] && [ "$got" = "$expected" ]; then
        ok "$backend: burst of $1 runs, all received in order"
    else
        not_ok "$backend: burst:$burst_failed received $(echo "$got" | wc -l) lines; the runs took$burst_times s"
        echo "$got" | sed 's/^/  | /'
    fi
}

# The hidraw node and the USB device node of each attached tally device.
tally_nodes() {
    for d in /sys/bus/hid/devices/0003:16D0:080E.*/hidraw/hidraw*; do
        [ -e "$d" ] && echo "/dev/${d##*/}"
    done
    for d in /sys/bus/usb/devices/*; do
        if [ "$(cat "$d/idVendor" 2>/dev/null)" = 16d0 ] && [ "$(cat "$d/idProduct")" = 080e ]; then
            printf '/dev/bus/usb/%03d/%03d\n' "$(cat "$d/busnum")" "$(cat "$d/devnum")"
        fi
    done
}

# udevd_answers WHEN: udevd is alive and answers on its control socket.
udevd_answers() {
    if udevadm control --ping --timeout=10; then
        ok "$backend: udevd answers $1"
    else
        not_ok "$backend: udevd does not answer $1: $(udev_log 2>&1 | tail -n 5 | tr '\n' ';')"
    fi
}

# udevd's debug log, as udev_log prints it: the udev guest's file by default.
udev_log() { cat /tmp/udevd.log; }

# udev_rule_lines: the lines of udevd's log (on stdin) that tell how it came
# to hold the rules it ran under: reloads, and the tally rule read and
# applied. A guest that notes its own steps in the log widens this.
udev_rule_lines() { grep -E 'RELOAD|[Rr]ules need reloading|70-tally-send'; }

# udev_evidence: what tells why a node has not the rule's access: every log
# line about the devices of both nodes, the tags in udev's database
# (uaccess among them: the event ran under the rule; no uaccess: it ran
# under the old rules, or the database has no entry: it never ran), and,
# last, where a failure's shortened log still shows it, how udevd came by
# its rules.
udev_evidence() {
    udev_log >/tmp/udevd.seen 2>&1
    for node in $(tally_nodes); do
        device=$(udevadm info -q path -n "$node" 2>/dev/null)
        echo "  $node ($device): udevd's log about it:"
        grep -F "${device##*/}:" /tmp/udevd.seen | sed 's/^/  | /'
        echo "  $node: udevadm info:"
        udevadm info -q all -n "$node" 2>&1 | sed 's/^/  | /'
    done
    echo "  udevd's log, reloading the rules and reading and applying the tally rule:"
    udev_rule_lines </tmp/udevd.seen | sed 's/^/  | /'
}

# The node that the build under test opens: hidraw's, or libusb's USB node.
backend_node() {
    case $backend in
        libusb) tally_nodes | grep '^/dev/bus/usb/' | head -n 1 ;;
        *) tally_nodes | grep '^/dev/hidraw' | head -n 1 ;;
    esac
}

# expect_check NAME STATUS USER TEXT...: tally-check ($CHECK) run as USER
# ends with STATUS, says each TEXT (a fixed string) and nothing on stderr.
# What it said goes to the log, behind "| ".
expect_check() {
    name=$1
    want=$2
    who=$3
    shift 3
    if [ "$who" = root ]; then
        "$CHECK" >/tmp/check.out 2>/tmp/check.err
    else
        su -s /bin/sh "$who" -c 'exec "$0"' "$CHECK" >/tmp/check.out 2>/tmp/check.err
    fi
    checked=$?
    echo "  $backend: tally-check as $who, $name (status $checked):"
    tr -d '\r' </tmp/check.out | sed 's/^/  | /'
    missing=""
    for text in "$@"; do
        tr -d '\r' </tmp/check.out | grep -qF -- "$text" || missing="$missing '$text'"
    done
    if [ "$checked" -eq "$want" ] && [ -z "$missing" ] && [ ! -s /tmp/check.err ]; then
        ok "$backend: tally-check: $name"
    else
        not_ok "$backend: tally-check: $name: status $checked, lacks$missing, stderr '$(cat /tmp/check.err)'"
    fi
}

# --- each program's own cases ---------------------------------------------
# A program's folder may hold its own guest cases, tests/guest.sh, which
# tests/vm/boot puts at /vm/program-cases/NAME.sh; each is sourced here, so
# such a file only defines. program_cases KIND runs each program's hook for
# that kind of guest, NAME_KIND (tally-serve's for e2e: tally_serve_e2e),
# where its file has one, in the programs' name order.
for program_file in /vm/program-cases/*.sh; do
    # shellcheck disable=SC1090 # each program's, by the list
    [ ! -e "$program_file" ] || . "$program_file"
done
program_cases() {
    for program_file in /vm/program-cases/*.sh; do
        [ -e "$program_file" ] || continue
        hook=$(basename "$program_file" .sh | tr - _)_$1
        if command -v "$hook" >/dev/null 2>&1; then "$hook"; fi
    done
}
