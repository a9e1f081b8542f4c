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

# --- tally-serve ----------------------------------------------------------
# The cases below run tally-serve as $SERVE, and read the device's reports
# from /tmp/main.out as the cases above do.

# hex_lines V...: each value as a report of eleven times that byte, one line
# each, as the device prints them.
hex_lines() {
    for v in "$@"; do
        printf '%02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x\n' $v $v $v $v $v $v $v $v $v $v $v
    done
}

# serve_errors_name LINE...: tally-serve's stderr (in /tmp/serve.err) is one
# line for each of these stdin lines, in order, each naming its line.
serve_errors_name() {
    named=$(tr -d '\r' </tmp/serve.err | sed -n 's/^tally-serve: stdin line \([0-9][0-9]*\)[^0-9].*/\1/p' | tr '\n' ' ')
    [ "$named" = "$*${*:+ }" ] && [ "$(lines /tmp/serve.err)" -eq $# ]
}

# then_sentinel MARK EXPECTED: after a run that has ended, tally-send sends
# the sentinel; the device received EXPECTED (lines) past MARK and then the
# sentinel, so nothing more. What it received is left in /tmp/got.
then_sentinel() {
    # shellcheck disable=SC2086
    send $sentinel
    count=$(printf '%s' "$2" | grep -c '')
    reports_since /tmp/main.out "$1" $((count + 1)) >/tmp/got
    printf '%s%s\n' "${2:+$2
}" "$sentinel_hex" | cmp -s - /tmp/got
}

# serve_pipe_case NAME STATUS ERROR_LINES INPUT EXPECTED: INPUT (printf's
# %b; a line LONG stands for eleven values followed by 100000 spaces) piped
# into tally-serve, which ends with STATUS, says one error line for each
# stdin line in ERROR_LINES and nothing else, and prints nothing; the
# device receives EXPECTED, and nothing more.
serve_pipe_case() {
    name=$1
    want=$2
    errors=$3
    printf '%b' "$4" | awk '$0 == "LONG" { s = " "; while (length(s) < 100000) s = s s; print "9 9 9 9 9 9 9 9 9 9 9" s; next } { print }' >/tmp/serve.in
    # awk ends every line: a last line without one is given without one.
    case $4 in *'\n') ;; *) printf '%s' "$(cat /tmp/serve.in)" >/tmp/serve.in ;; esac
    mark=$(lines /tmp/main.out)
    : >/tmp/got
    # shellcheck disable=SC2002 # a pipe, as a user's feed is
    cat /tmp/serve.in | "$SERVE" >/tmp/serve.out 2>/tmp/serve.err
    served=$?
    # shellcheck disable=SC2086
    if [ "$served" -eq "$want" ] && [ ! -s /tmp/serve.out ] && serve_errors_name $errors &&
        then_sentinel "$mark" "$5" && [ "$sent" -eq 0 ]; then
        ok "$backend: tally-serve: $name"
    else
        not_ok "$backend: tally-serve: $name: status $served, stdout '$(cat /tmp/serve.out)'," \
            "stderr '$(head -c 600 /tmp/serve.err)', the sentinel's status $sent; the device received:"
        sed 's/^/  | /' /tmp/got
    fi
}

# serve_pipe_cases: with the main device attached, lines piped into
# tally-serve: the values as tally-send takes them, bad lines among good
# ones, and 1000 states in one run.
serve_pipe_cases() {
    serve_pipe_case "values converted as tally-send converts them" 0 "" \
        "256 300 -1 -128 -129 +5 7 12abc 3.9 010 0x10\n" "00 2c ff 80 7f 05 07 0c 03 0a 00"
    serve_pipe_case "bad lines: an error each, nothing sent for them, the good ones delivered" 0 "2 4 6" \
        "1 1 1 1 1 1 1 1 1 1 1\n2 2 2 2 2 2 2 2 2 2\n3 3 3 3 3 3 3 3 3 3 3\n4 4 4 4 4 4 4 4 4 4 4 4\n5 5 5 5 5 5 5 5 5 5 5\nLONG\n6 6 6 6 6 6 6 6 6 6 6\n" \
        "$(hex_lines 1 3 5 6)"
    serve_pipe_case "a bad last line: the state before it stands, status 0" 0 "2" \
        "7 7 7 7 7 7 7 7 7 7 7\n8 8\n" "$(hex_lines 7)"
    serve_pipe_case "no good line: nothing sent, and no state failed, status 0" 0 "1" "9 9 9\n" ""
    serve_pipe_case "a last line without a newline still counts" 0 "" \
        "10 10 10 10 10 10 10 10 10 10 10\n11 11 11 11 11 11 11 11 11 11 11" "$(hex_lines 10 11)"
    serve_pipe_case "CR LF line ends, as a Windows file has them" 0 "" \
        "12 12 12 12 12 12 12 12 12 12 12\r\n13 13 13 13 13 13 13 13 13 13 13\r\n" "$(hex_lines 12 13)"
    serve_pipe_case "tabs and runs of spaces between values; blank lines passed over" 0 "" \
        "\n14\t14  14 14 14 14 14 14 14 14 14 \n \t\n15 15 15 15 15 15 15 15 15 15 15\n" "$(hex_lines 14 15)"

    # 1000 states in one run, every byte of each from its number, so that a
    # report lost, repeated, reordered or made of two states shows in the
    # whole record.
    awk 'BEGIN { for (i = 0; i < 1000; i++) { for (k = 0; k < 9; k++) printf "%d ", (i + 29 * k) % 256; print int(i / 256), i % 256 } }' >/tmp/states.in
    awk '{ for (k = 1; k <= 11; k++) printf k < 11 ? "%02x " : "%02x\n", $k }' /tmp/states.in >/tmp/states.expected
    mark=$(lines /tmp/main.out)
    : >/tmp/got
    started=$(uptime_cs)
    # shellcheck disable=SC2002
    cat /tmp/states.in | "$SERVE" >/tmp/serve.out 2>/tmp/serve.err
    served=$?
    took=$(seconds_since "$started")
    if [ "$served" -eq 0 ] && [ ! -s /tmp/serve.out ] && [ ! -s /tmp/serve.err ] &&
        then_sentinel "$mark" "$(cat /tmp/states.expected)"; then
        ok "$backend: tally-serve: 1000 states from a pipe, in order, none lost, none torn ($took s)"
    else
        not_ok "$backend: tally-serve: 1000 states: status $served after $took s, stderr '$(head -c 600 /tmp/serve.err)';" \
            "the device received $(lines /tmp/got) reports, the first that differs:"
        printf '%s\n' "$sentinel_hex" | cat /tmp/states.expected - | diff - /tmp/got | head -n 8 | sed 's/^/  | /'
    fi
}

# serve_net_case NAME ERRORS EXPECTED PEER_ARG...: tally-peer with
# PEER_ARGs against the listening tally-serve; the device receives EXPECTED
# (lines), then the sentinel as a datagram, and nothing more; tally-serve
# says ERRORS lines, each naming the peer 127.0.0.1.
serve_net_case() {
    name=$1
    errors=$2
    expected=$3
    shift 3
    mark=$(lines /tmp/main.out)
    said=$(lines /tmp/serve.err)
    tally-peer "$@" >/tmp/peer.out 2>&1
    peered=$?
    # The sentinel goes once the peer's states are in: a listener that
    # takes its sockets in another order may rightly put a datagram first.
    count=$(printf '%s' "$expected" | grep -c '')
    wait_until 10 has_lines /tmp/main.out $((mark + count))
    tally-peer udp 127.0.0.1:9001 "$sentinel"
    reports_since /tmp/main.out "$mark" $((count + 1)) >/tmp/got
    sed -n "$((said + 1)),\$p" /tmp/serve.err >/tmp/said
    if [ "$peered" -eq 0 ] && printf '%s%s\n' "${expected:+$expected
}" "$sentinel_hex" | cmp -s - /tmp/got && [ "$(lines /tmp/said)" -eq "$errors" ] &&
        [ "$(grep -c '^tally-serve: .*127\.0\.0\.1' /tmp/said)" -eq "$errors" ]; then
        ok "$backend: tally-serve: $name"
    else
        not_ok "$backend: tally-serve: $name: tally-peer's status $peered ('$(cat /tmp/peer.out)'), said '$(cat /tmp/said)'; the device received:"
        sed 's/^/  | /' /tmp/got
    fi
}
