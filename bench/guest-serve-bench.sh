# shellcheck shell=dash
# In the guest: what a stream of states costs through tally-serve against
# tally-send called once per state, side by side, and the time from a UDP
# datagram to its report at the virtual device.
#   guest-serve-bench.sh ROUNDS STATES CALLS DATAGRAMS
# Each round pipes STATES states into one tally-serve and calls tally-send
# CALLS times, taking turns so that drift hits both alike. Rates come from
# the device's own times for the reports it read (tally-device --stamp), so
# both are measured on one clock, at the far end of the USB link.
# shellcheck source=tests/vm/guest/guest-lib.sh
. /vm/guest-lib.sh
rounds=$1
states=$2
calls=$3
datagrams=$4

start_device bench dummy_udc.0 16d0 080e --stamp || { echo "bench: the virtual device did not come up"; exit 1; }
ip link set lo up

# span FROM COUNT: the seconds from the first to the last of COUNT reports
# past line FROM of the device's record, once all are in.
span() {
    wait_until 30 has_lines /tmp/bench.out $(($1 + $2)) || { echo "bench: reports lost"; exit 1; }
    sed -n "$(($1 + 1))p;$(($1 + $2))p" /tmp/bench.out |
        awk '{ t[NR] = substr($NF, 2) } END { printf "%.6f", (t[2] - t[1]) / 1e9 }'
}
rate() { awk "BEGIN { printf \"%.1f\", ($1 - 1) / $2 }"; }

awk -v n="$states" 'BEGIN { for (i = 0; i < n; i++) print i % 256, int(i / 256) % 256, 1, 0, 0, 2, 0, 0, 255, 0, 0 }' \
    >/tmp/states.in
# One of each first, uncounted, to warm the page cache.
tally-serve </tmp/states.in || { echo "bench: tally-serve failed"; exit 1; }
tally-send 1 0 0 2 0 0 0 0 255 0 0 || { echo "bench: tally-send failed"; exit 1; }

serve_total=0
send_total=0
wall_total=0
r=0
while [ $r -lt "$rounds" ]; do
    mark=$(lines /tmp/bench.out)
    started=$(uptime_cs)
    # shellcheck disable=SC2002 # a pipe, as a user's feed is
    cat /tmp/states.in | tally-serve || { echo "bench: tally-serve failed"; exit 1; }
    wall=$(seconds_since "$started")
    serve_span=$(span "$mark" "$states")
    mark=$(lines /tmp/bench.out)
    i=0
    while [ $i -lt "$calls" ]; do
        tally-send $((i % 256)) 0 0 2 0 0 0 0 255 0 0 || { echo "bench: tally-send failed"; exit 1; }
        i=$((i + 1))
    done
    send_span=$(span "$mark" "$calls")
    echo "bench: round $((r + 1)): tally-serve $(rate "$states" "$serve_span") states/s" \
        "($states in $wall s from its start to its exit), tally-send $(rate "$calls" "$send_span") calls/s"
    serve_total=$(awk "BEGIN { print $serve_total + $serve_span }")
    send_total=$(awk "BEGIN { print $send_total + $send_span }")
    wall_total=$(awk "BEGIN { print $wall_total + $wall }")
    r=$((r + 1))
done
serve_rate=$(awk "BEGIN { printf \"%.1f\", $rounds * ($states - 1) / $serve_total }")
send_rate=$(awk "BEGIN { printf \"%.1f\", $rounds * ($calls - 1) / $send_total }")
echo "bench: states per second: tally-serve $serve_rate, tally-send called once per state $send_rate"
echo "bench: ratio tally-serve/tally-send = $(awk "BEGIN { printf \"%.1f\", $serve_rate / $send_rate }")"
# The virtual link is not paced as a full-speed device's interrupt endpoint
# is: past 1000 a second, the device's frame and not tally-serve bounds a
# real device.
awk -v serve="$serve_rate" -v send="$send_rate" 'BEGIN {
    printf "bench: the device'"'"'s limit, one report a 1 ms frame, is 1000 states/s: tally-send reaches %.1f%% of it, ", send / 10
    if (serve >= 1000) printf "tally-serve all of it (%.0f%% here, on an unpaced link)", serve / 10
    else printf "tally-serve %.1f%%", serve / 10
    printf "; at the limit, the ratio is %.1f\n", (serve < 1000 ? serve : 1000) / send }'
echo "bench: tally-serve from its start to its exit: $(awk "BEGIN { printf \"%.1f\", $rounds * $states / $wall_total }") states/s"

# A datagram's way to the device: tally-peer notes the time just before each
# send, the device the time it read the report; the gap between datagrams
# keeps each alone on its way, so that none waits behind another.
tally-serve --udp 127.0.0.1:9001 </dev/null &
serve=$!
wait_until 20 sh -c 'netstat -uln | grep -q "127.0.0.1:9001 "' || { echo "bench: tally-serve does not listen"; exit 1; }
mark=$(lines /tmp/bench.out)
set --
i=0
while [ $i -lt "$datagrams" ]; do
    set -- "$@" "$((i % 256)) $((i / 256 % 256)) 0 3 0 0 0 0 255 0 0"
    i=$((i + 1))
done
tally-peer udp 127.0.0.1:9001 --stamp --gap 20 "$@" >/tmp/sent.times || { echo "bench: tally-peer failed"; exit 1; }
wait_until 30 has_lines /tmp/bench.out $((mark + datagrams)) || { echo "bench: datagrams lost"; exit 1; }
kill -TERM "$serve"
wait "$serve"
# Each report is matched with its datagram by the number in its first two
# bytes: a report lost or out of order stops the benchmark.
sed -n "$((mark + 1)),\$p" /tmp/bench.out | paste /tmp/sent.times - |
    awk '{ if (("0x" $2) + 0 != (NR - 1) % 256 || ("0x" $3) + 0 != int((NR - 1) / 256) % 256) { print "mismatch"; exit 1 }
           printf "%.3f\n", (substr($NF, 2) - $1) / 1e6 }' | sort -n >/tmp/latency.ms
! grep -q mismatch /tmp/latency.ms || { echo "bench: a report out of order"; exit 1; }
n=$(lines /tmp/latency.ms)
median=$(sed -n "$(((n + 1) / 2))p" /tmp/latency.ms)
p99=$(sed -n "$(((n * 99 + 99) / 100))p" /tmp/latency.ms)
echo "bench: UDP datagram to report at the device, $n datagrams 20 ms apart:" \
    "median $median ms, 99th percentile $p99 ms, most $(tail -n 1 /tmp/latency.ms) ms"
kill -TERM %1 2>/dev/null
