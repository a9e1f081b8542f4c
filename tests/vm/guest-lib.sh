# Helpers for guest scripts: virtual tally devices and checks. Sourced.

passed=0
failed=0

ok() { passed=$((passed + 1)); echo "ok - $*"; }
not_ok() { failed=$((failed + 1)); echo "not ok - $*"; }

# wait_until SECONDS COMMAND...: polls COMMAND every 50 ms until it succeeds.
wait_until() {
    limit=$(($1 * 20))
    shift
    i=0
    while ! "$@" 2>/dev/null; do
        i=$((i + 1))
        [ "$i" -ge "$limit" ] && return 1
        usleep 50000
    done
}

# How many HID devices VVVV:PPPP (upper-case hex) the host side has bound to
# a hidraw node, that is, how many tally-send could find and open.
host_count() {
    n=0
    for d in /sys/bus/hid/devices/0003:$1:$2.*; do
        [ -d "$d/hidraw" ] && n=$((n + 1))
    done
    echo $n
}
host_sees() { [ "$(host_count "$1" "$2")" -ge "${3:-1}" ]; }

# start_device NAME UDC VENDOR PRODUCT: a virtual device printing hex lines
# to /tmp/NAME.out; waits until the host can use this one device.
start_device() {
    vendor=$(echo "$3" | tr a-f A-F)
    product=$(echo "$4" | tr a-f A-F)
    already=$(host_count "$vendor" "$product")
    tally-device --udc "$2" --vendor "$3" --product "$4" --format hex \
        >"/tmp/$1.out" 2>"/tmp/$1.err" &
    echo $! >"/tmp/$1.pid"
    if ! wait_until 20 host_sees "$vendor" "$product" $((already + 1)); then
        echo "guest: device $1 ($3:$4 on $2) never reached the host:"
        cat "/tmp/$1.err"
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
# /tmp/send.out and /tmp/send.err.
send() {
    "$SEND" "$@" >/tmp/send.out 2>/tmp/send.err
    sent=$?
}

# sent_cleanly STATUS: the last send ended so and printed nothing.
sent_cleanly() {
    [ "$sent" -eq "$1" ] && [ ! -s /tmp/send.out ] && [ ! -s /tmp/send.err ]
}

summary() {
    echo "$1: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}
