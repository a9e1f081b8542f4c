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
    start_device main dummy_udc.0 16d0 080e --pace 1 || { not_ok "$backend: device starts"; return; }

    device_cases 40
    check_attached_cases
    program_cases e2e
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
        start_device main dummy_udc.0 16d0 080e --pace 1 || return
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
