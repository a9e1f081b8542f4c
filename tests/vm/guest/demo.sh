# shellcheck shell=dash
# The demo, in the guest: one virtual tally device, one run of tally-send
# with the given values, then what the device received.
# shellcheck source=tests/vm/guest/guest-lib.sh
. /vm/guest-lib.sh

# The device's own lines, as a person reads them: the last --format wins.
start_device demo dummy_udc.0 16d0 080e --count 1 --format text || exit 1
device=$(cat /tmp/demo.pid)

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
