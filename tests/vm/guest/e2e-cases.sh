# shellcheck shell=dash
# End-to-end cases, run in the guest once per tally-send build:
#   e2e-cases.sh NAME=/path/to/tally-send ...
# Every case checks the bytes that a virtual device received, the exit
# status, and that tally-send printed nothing (or only the usage line).
# shellcheck source=tests/vm/guest/guest-lib.sh
. /vm/guest-lib.sh

# tally-check with the main device attached: as root, as a user the node
# does not let in, and as the same user once the node is theirs (as the rule
# makes it).
check_attached_cases() {
    node=$(backend_node)
    expect_check "one device, as root" 0 root "1 tally device (16D0:080E):" \
        "interface 0   <- tally-send opens this one" "opens for you" \
        "tally-send can reach its device from this login"
    cp /tmp/check.out /tmp/check-root.out
    # The system's own reason, on each back end: hidapi's hidraw back end
    # gives it, and where the libusb back end gives none, tally-check opens
    # the node itself.
    case $backend in
        libusb) denied="cannot open $node: Permission denied" ;;
        *) denied="cannot open: Failed to open a device with path '$node': Permission denied" ;;
    esac
    expect_check "a user without access: the node and the reason" 1 tally "$denied" \
        "$node is c" "you (tally) are not in root" \
        "70-tally-send.rules is installed in none of" "fix: install the tally-send package" \
        "tally-send cannot reach its device from this login"
    chgrp plugdev "$node" && chmod 0660 "$node"
    expect_check "the same user, given access" 0 tally "opens for you"
    chgrp root "$node" && chmod 0600 "$node"
}

run_cases() {
    CHECK=${SEND%/tally-send}/tally-check
    SERVE=${SEND%/tally-send}/tally-serve
    start_device main dummy_udc.0 16d0 080e || { not_ok "$backend: device starts"; return; }

    device_cases 40
    check_attached_cases
    serve_pipe_cases
    serve_sigterm_case
    serve_dark_case
    serve_net_cases
    serve_unplug_cases
    stop_device main || return

    # A device may call itself anything: this one's product string would
    # clear the screen and ring the bell of whoever runs tally-check.
    start_device hostile dummy_udc.0 16d0 080e --product-string "$(printf 'Tally\033[2J\007 device')" ||
        { not_ok "$backend: a device with control bytes in its string starts"; return; }
    if grep -qF '"Virtual tally device" by "tally-send"' /tmp/check-root.out; then
        expect_check "control bytes in a device's string, shown escaped" 0 root \
            '"Tally\x1b[2J\x07 device" by "tally-send"' "tally-send can reach its device from this login"
    else
        # This build's C library converts no USB strings (a static build):
        # it showed the plain device's strings as absent too.
        expect_check "control bytes in a device's string, which this build does not show" 0 root \
            "(no product string) by (no manufacturer string)" "tally-send can reach its device from this login"
    fi
    if [ "$(tr -d '\033\007' </tmp/check.out | wc -c)" -eq "$(wc -c </tmp/check.out)" ]; then
        ok "$backend: tally-check: no ESC or BEL reaches the terminal"
    else
        not_ok "$backend: tally-check: wrote ESC or BEL: $(od -c /tmp/check.out | head -n 5)"
    fi
    stop_device hostile
    expect_check "no device attached" 1 root "no tally device (16D0:080E) found" \
        "nothing 16d0:080e is attached to USB"

    send $sentinel
    if sent_cleanly 1; then ok "$backend: no device: status 1, silent"; else
        not_ok "$backend: no device: status $sent, stdout '$(cat /tmp/send.out)', stderr '$(cat /tmp/send.err)'"; fi

    # Decoys: the right vendor with another product, and the other way round.
    start_device decoy_product dummy_udc.0 16d0 0001 &&
        start_device decoy_vendor dummy_udc.1 1234 080e || { not_ok "$backend: decoys start"; return; }
    send $sentinel
    if sent_cleanly 1 && [ ! -s /tmp/decoy_product.out ] && [ ! -s /tmp/decoy_vendor.out ]; then
        ok "$backend: decoys are never opened"
    else
        not_ok "$backend: decoys: status $sent, received '$(cat /tmp/decoy_product.out /tmp/decoy_vendor.out)'"
    fi
    expect_check "decoys with the right vendor or product only" 1 root \
        "no tally device (16D0:080E) found" "nothing 16d0:080e is attached to USB"
    stop_device decoy_product INT
    stop_device decoy_vendor INT

    # Two identical devices: one report, on one of them.
    start_device twin0 dummy_udc.0 16d0 080e && start_device twin1 dummy_udc.1 16d0 080e ||
        { not_ok "$backend: twins start"; return; }
    send $sentinel
    wait_until 5 sh -c '[ $(cat /tmp/twin0.out /tmp/twin1.out | wc -l) -ge 1 ]'
    sleep 1
    received=$(cat /tmp/twin0.out /tmp/twin1.out)
    if sent_cleanly 0 && [ "$received" = "$sentinel_hex" ]; then
        ok "$backend: two identical devices: exactly one report, on one of them"
    else
        not_ok "$backend: twins: status $sent, received '$received'"
    fi
    expect_check "two identical devices: both listed" 0 root "2 tally devices (16D0:080E):"
    marks=$(grep -c 'tally-send opens this one' /tmp/check.out)
    if [ "$marks" -eq 1 ] && sed -n 2p /tmp/check.out | grep -q 'tally-send opens this one'; then
        ok "$backend: tally-check: two identical devices: the first, and it alone, marked"
    else
        not_ok "$backend: tally-check: twins: $marks marks"
    fi
    stop_device twin0
    stop_device twin1

    # hidraw's nodes come from usbhid: with it unbound, the USB device is
    # there and hidapi's hidraw back end lists nothing.
    if [ "$backend" = hidraw ]; then
        start_device main dummy_udc.0 16d0 080e || return
        for interface in /sys/bus/usb/drivers/usbhid/*:*; do
            [ "$(cat "$interface/../idVendor" 2>/dev/null)" = 16d0 ] && unbound=${interface##*/}
        done
        echo "$unbound" >/sys/bus/usb/drivers/usbhid/unbind
        expect_check "usbhid unbound: the USB device named, with no HID driver" 1 root \
            "no tally device (16D0:080E) found" "a USB device 16d0:080e is attached at" \
            "no HID driver is bound to it"
        echo "$unbound" >/sys/bus/usb/drivers/usbhid/bind
        stop_device main
    fi
}

# --- tally-serve ----------------------------------------------------------
# serve_start ARG...: tally-serve in the background, reading the FIFO
# /tmp/serve.fifo, which fd 3 holds open for writing until serve_close.
serve_start() {
    rm -f /tmp/serve.fifo
    mkfifo /tmp/serve.fifo
    "$SERVE" "$@" </tmp/serve.fifo >/tmp/serve.out 2>/tmp/serve.err &
    serve_pid=$!
    exec 3>/tmp/serve.fifo
}
serve_close() { exec 3>&-; }
# serve_end SIGNAL|eof: tally-serve ended so, its status in $served; it is
# waited for 10 s at most, and killed past that (status 137).
serve_end() {
    if [ "$1" = eof ]; then serve_close; else kill "-$1" "$serve_pid"; fi
    ( sleep 10; kill -KILL "$serve_pid" ) 2>/dev/null &
    watchdog=$!
    wait "$serve_pid"
    served=$?
    kill "$watchdog" 2>/dev/null
    serve_close
}
# within_a_second FILE COUNT: FILE has COUNT lines within a second by the
# guest's clock; the time it took is left in $took.
within_a_second() {
    since=$(uptime_cs)
    while ! has_lines "$1" "$2"; do
        [ $(($(uptime_cs) - since)) -gt 100 ] && break
        sleep 0.02
    done
    took=$(seconds_since "$since")
    has_lines "$1" "$2"
}
# said_gone COUNT: tally-serve said COUNT times that the device went;
# gone_and_back COUNT: and after each that it was back, and nothing else.
said_gone() { [ "$(grep -c '^tally-serve: tally device gone; waiting for it' /tmp/serve.err)" -eq "$1" ]; }
gone_and_back() { said_gone "$1" && [ "$(grep -c '^tally-serve: ' /tmp/serve.err)" -eq $(($1 * 2)) ]; }

# Unplugged in the middle: the device goes and comes back as another
# gadget (its record in /tmp/NAME.out). tally-serve puts the last state
# back within a second of the device's return, a state given while it is
# gone arrives then, and one still undelivered at stdin's end ends it
# with status 1. The device is back once the node that the build opens is
# there: on the libusb back end, tally-serve takes it from usbhid at once,
# and its hidraw node may never be seen.
serve_unplug_cases() {
    device_seen=host_sees
    [ "$backend" != libusb ] || device_seen=usb_sees
    mark=$(lines /tmp/main.out)
    serve_start
    hex_lines 20 >/tmp/want
    echo "20 20 20 20 20 20 20 20 20 20 20" >&3
    reports_since /tmp/main.out "$mark" 1 | cmp -s /tmp/want - || not_ok "$backend: tally-serve: the first state before any unplug: '$(cat /tmp/main.out)'"
    stop_device main
    if ! start_device back1 dummy_udc.0 16d0 080e; then
        not_ok "$backend: tally-serve: the device comes back"
        serve_end KILL
        stop_device back1
        device_seen=
        start_device main dummy_udc.0 16d0 080e
        return
    fi
    if within_a_second /tmp/back1.out 1 && sleep 0.2 && cmp -s /tmp/want /tmp/back1.out; then
        ok "$backend: tally-serve: replugged, the last state again within a second ($took s)"
    else
        not_ok "$backend: tally-serve: replugged: after $took s the device received '$(cat /tmp/back1.out)', stderr '$(cat /tmp/serve.err)'"
    fi
    stop_device back1
    # The state below comes once tally-serve has found the device gone.
    wait_until 5 said_gone 2
    echo "21 21 21 21 21 21 21 21 21 21 21" >&3
    if ! start_device back2 dummy_udc.0 16d0 080e; then
        not_ok "$backend: tally-serve: the device comes back once more"
        serve_end KILL
        stop_device back2
        device_seen=
        start_device main dummy_udc.0 16d0 080e
        return
    fi
    hex_lines 21 >/tmp/want
    if within_a_second /tmp/back2.out 1 && sleep 0.2 && cmp -s /tmp/want /tmp/back2.out && gone_and_back 2; then
        ok "$backend: tally-serve: a state given while unplugged arrives on replug, alone ($took s)"
    else
        not_ok "$backend: tally-serve: given while unplugged: after $took s the device received '$(cat /tmp/back2.out)', stderr '$(cat /tmp/serve.err)'"
    fi
    stop_device back2
    wait_until 5 said_gone 3
    echo "22 22 22 22 22 22 22 22 22 22 22" >&3
    serve_end eof
    if [ "$served" -eq 1 ] && [ ! -s /tmp/serve.out ]; then
        ok "$backend: tally-serve: stdin ends with the last state undelivered: status 1"
    else
        not_ok "$backend: tally-serve: undelivered at the end: status $served, stdout '$(cat /tmp/serve.out)', stderr '$(cat /tmp/serve.err)'"
    fi
    device_seen=
    start_device main dummy_udc.0 16d0 080e
}

# SIGTERM mid-stream: status 0, every report so far whole and in order, and
# the device free at once: tally-send opens it (and, on the libusb back
# end, claims it) straight after.
serve_sigterm_case() {
    mark=$(lines /tmp/main.out)
    awk 'BEGIN { for (i = 0; i < 100000; i++) print i % 256, int(i / 256) % 256, 1, 2, 3, 4, 5, 6, 7, 8, 9 }' |
        "$SERVE" >/tmp/serve.out 2>/tmp/serve.err &
    serve_pid=$!
    wait_until 20 has_lines /tmp/main.out $((mark + 50))
    serve_end TERM
    # However many states went out before the signal, they are the first
    # of the stream, and the sentinel comes straight after them.
    # shellcheck disable=SC2086
    send $sentinel
    wait_until 10 sh -c "tail -n 1 /tmp/main.out | grep -qx '$sentinel_hex'"
    sed -n "$((mark + 1)),\$p" /tmp/main.out >/tmp/got
    sent_so_far=$(($(lines /tmp/got) - 1))
    awk -v n="$sent_so_far" 'BEGIN { for (i = 0; i < n; i++) printf "%02x %02x 01 02 03 04 05 06 07 08 09\n", i % 256, int(i / 256) % 256 }' >/tmp/want
    echo "$sentinel_hex" >>/tmp/want
    if [ "$served" -eq 0 ] && [ ! -s /tmp/serve.out ] && [ ! -s /tmp/serve.err ] && [ "$sent" -eq 0 ] &&
        [ "$sent_so_far" -ge 50 ] && cmp -s /tmp/want /tmp/got; then
        ok "$backend: tally-serve: SIGTERM mid-stream: status 0, $sent_so_far reports whole and in order, the device free at once"
    else
        not_ok "$backend: tally-serve: SIGTERM: status $served, stderr '$(head -c 300 /tmp/serve.err)';" \
            "tally-send then: status $sent, stderr '$(cat /tmp/send.err)'; the device received $sent_so_far and then:"
        diff /tmp/want /tmp/got | head -n 8 | sed 's/^/  | /'
    fi
}

# UDP and TCP from the loopback, one tally-serve listening on both.
serve_net_cases() {
    ip link set lo up
    "$SERVE" --udp 127.0.0.1:9001 --tcp 127.0.0.1:9002 </dev/null >/tmp/serve.out 2>/tmp/serve.err &
    serve_pid=$!
    if ! wait_until 20 sh -c 'netstat -uln | grep -q "127.0.0.1:9001 " && netstat -tln | grep -q "127.0.0.1:9002 "'; then
        not_ok "$backend: tally-serve listens on UDP and TCP: stderr '$(cat /tmp/serve.err)'"
        kill -KILL "$serve_pid"
        return
    fi
    serve_net_case "UDP: a state a datagram" 0 "$(hex_lines 30 31)" \
        udp 127.0.0.1:9001 "30 30 30 30 30 30 30 30 30 30 30" "31 31 31 31 31 31 31 31 31 31 31
"
    serve_net_case "UDP: a bad datagram, named by its peer, and the next one good" 1 "$(hex_lines 32)" \
        udp 127.0.0.1:9001 "32 32 32" "32 32 32 32 32 32 32 32 32 32 32"
    serve_net_case "TCP: lines cut across writes, each whole" 0 "$(hex_lines 33 34)" \
        tcp 127.0.0.1:9002 "0+33 33 33 33 33" =200 "0+ 33 33 33 33 33 33
34 34 34 34 34 34 34 34 34 34 34
"
    # The second client's line is sent and received whole while the first's
    # is half written: neither waits for the other, and nothing mixes.
    serve_net_case "TCP: two clients at once, each line whole" 0 "$(hex_lines 36 35)" \
        tcp 127.0.0.1:9002 "0+35 35 35 35 35 35" "1+36 36 36 36 36 36 36 36 36 36 36
" "?/tmp/main.out+1" "0+ 35 35 35 35 35
" 1- 0-
    serve_net_case "TCP: a bad line, named by its peer, and the next one good" 1 "$(hex_lines 37)" \
        tcp 127.0.0.1:9002 "0+37 37
37 37 37 37 37 37 37 37 37 37 37
"
    serve_end TERM
    if [ "$served" -eq 0 ] && [ ! -s /tmp/serve.out ]; then
        ok "$backend: tally-serve: a listener ends on SIGTERM with status 0"
    else
        not_ok "$backend: tally-serve: a listener's SIGTERM: status $served, stdout '$(cat /tmp/serve.out)'"
    fi

    # --allow: a peer that is not listed sets nothing.
    "$SERVE" --udp 127.0.0.1:9001 --allow 127.0.0.2 </dev/null >/tmp/serve.out 2>/tmp/serve.err &
    serve_pid=$!
    wait_until 20 sh -c 'netstat -uln | grep -q "127.0.0.1:9001 "'
    mark=$(lines /tmp/main.out)
    tally-peer udp 127.0.0.1:9001 --from 127.0.0.3 "38 38 38 38 38 38 38 38 38 38 38" &&
        tally-peer udp 127.0.0.1:9001 --from 127.0.0.2 "39 39 39 39 39 39 39 39 39 39 39"
    reports_since /tmp/main.out "$mark" 1 >/tmp/got
    sleep 0.2
    serve_end TERM
    sed -n "$((mark + 1)),\$p" /tmp/main.out >/tmp/got
    if hex_lines 39 | cmp -s - /tmp/got && [ "$served" -eq 0 ]; then
        ok "$backend: tally-serve: --allow: a peer not listed sets nothing, a listed one does"
    else
        not_ok "$backend: tally-serve: --allow: status $served, stderr '$(cat /tmp/serve.err)'; the device received:"
        sed 's/^/  | /' /tmp/got
    fi
}

# --dark-after: all zeros once the input has been silent that long.
serve_dark_case() {
    mark=$(lines /tmp/main.out)
    serve_start --dark-after 1
    echo "40 40 40 40 40 40 40 40 40 40 40" >&3
    reports_since /tmp/main.out "$mark" 2 >/tmp/got
    serve_end eof
    if hex_lines 40 0 | cmp -s - /tmp/got && [ "$served" -eq 0 ]; then
        ok "$backend: tally-serve: --dark-after 1: all zeros after a silent second"
    else
        not_ok "$backend: tally-serve: --dark-after: status $served, stderr '$(cat /tmp/serve.err)'; the device received:"
        sed 's/^/  | /' /tmp/got
    fi
}

# expect_device_error NAME TEXT COMMAND...: tally-device fails with TEXT in
# its message and leaves no gadget behind.
expect_device_error() {
    name=$1
    text=$2
    shift 2
    "$@" >/tmp/device-error.out 2>&1
    status=$?
    if [ "$status" -ne 0 ] && grep -q "$text" /tmp/device-error.out &&
        [ -z "$(ls /sys/kernel/config/usb_gadget 2>/dev/null)" ]; then
        ok "tally-device: $name"
    else
        not_ok "tally-device: $name: status $status, said '$(cat /tmp/device-error.out)'"
    fi
}

echo "root:x:0:0:root:/root:/bin/sh" >>/etc/passwd
echo "tally:x:1000:1000::/tmp:/bin/sh" >>/etc/passwd
printf 'root:x:0:\ntally:x:1000:\nplugdev:x:46:tally\n' >>/etc/group
expect_device_error "refuses to run without root" "must run as root" \
    su -s /bin/sh tally -c "tally-device"
expect_device_error "names a missing controller" "no such USB device controller" \
    tally-device --udc dummy_udc.9
umount /sys/kernel/config
expect_device_error "says when configfs is missing" "no USB gadget configfs" tally-device
mount -t configfs none /sys/kernel/config
start_device busy dummy_udc.0 16d0 080e && start_device busy1 dummy_udc.1 16d0 080e
tally-device >/tmp/device-error.out 2>&1
if [ $? -ne 0 ] && grep -q "every USB device controller is in use" /tmp/device-error.out; then
    ok "tally-device: says when every controller is taken"
else
    not_ok "tally-device: all taken: said '$(cat /tmp/device-error.out)'"
fi
stop_device busy
stop_device busy1

# JSON lines, and an exit of its own after --count reports.
tally-device --udc dummy_udc.1 --format json --count 2 >/tmp/json.out 2>/tmp/json.err &
json_device=$!
wait_until 20 host_sees 16D0 080E
first_send=${1#*=}
"$first_send" 1 2 3 4 5 6 7 8 9 10 11 && "$first_send" 0 0 0 0 0 0 0 0 255 0 1
wait "$json_device"
json_status=$?
if [ "$json_status" -eq 0 ] && [ "$(cat /tmp/json.out)" = '{"tally":[1,2,3,4,5,6,7,8],"talent":9,"gpi":[10,11]}
{"tally":[0,0,0,0,0,0,0,0],"talent":255,"gpi":[0,1]}' ] && [ -z "$(ls /sys/kernel/config/usb_gadget)" ]; then
    ok "tally-device: JSON lines, and a clean exit after --count reports"
else
    not_ok "tally-device: json: status $json_status, printed '$(cat /tmp/json.out /tmp/json.err)'"
fi

for build in "$@"; do
    backend=${build%%=*}
    SEND=${build#*=}
    rm -f /tmp/*.out
    run_cases
done
tap_summary e2e
