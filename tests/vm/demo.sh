# shellcheck shell=dash
# The demo, in the guest: one virtual tally device, one run of tally-send
# with the given values, then what the device received.
# shellcheck source=tests/vm/guest-lib.sh
. /vm/guest-lib.sh

tally-device --udc dummy_udc.0 --count 1 >/tmp/demo.out 2>/tmp/demo.err &
device=$!
wait_until 20 host_sees 16D0 080E || { echo "demo: the virtual device did not come up:"; cat /tmp/demo.err; exit 1; }

printf 'demo: tally-send'
printf ' "%s"' "$@"
echo
tally-send "$@"
status=$?
echo "demo: tally-send exited with status $status"
if wait_until 5 has_lines /tmp/demo.out 1; then
    echo "demo: the virtual tally device received:"
    sed 's/^/  /' /tmp/demo.out
else
    echo "demo: the virtual tally device received nothing"
    kill -TERM "$device"
fi
wait "$device"
exit "$status"
