# shellcheck shell=dash
# In the guest: what a stream of states costs through tally-serve against
# tally-send called once per state, side by side; then, against a device
# that takes a report a 1 ms frame as a real one does (tally-device
# --pace 1), the time from a UDP datagram to its report, the lag from the
# last state of a burst to its report, and the load that the review of
# tally-serve 1.1 found wanting.
#   guest-serve-bench.sh ROUNDS STATES CALLS DATAGRAMS BURSTS
# Each round pipes STATES states into one tally-serve and calls tally-send
# CALLS times, taking turns so that drift hits both alike. Times at the
# device are its own for the reports it read (tally-device --stamp), on the
# senders' clock, at the far end of the USB link.
# shellcheck source=tests/vm/guest/guest-lib.sh
. /vm/guest-lib.sh
rounds=$1
states=$2
calls=$3
datagrams=$4
bursts=$5

start_device bench dummy_udc.0 16d0 080e --stamp || { echo "bench: the virtual device did not come up"; exit 1; }
ip link set lo up

# span FROM: the seconds from the first to the last report past line FROM
# of the device's record, and how many there are.
span() {
    sed -n "$(($1 + 1)),\$p" /tmp/bench.out |
        awk '{ t[NR] = substr($NF, 2) } END { printf "%.6f %d", (NR > 1 ? (t[NR] - t[1]) / 1e9 : 0), NR }'
}
rate() { awk "BEGIN { printf \"%.1f\", ($1 - 1) / $2 }"; }

awk -v n="$states" 'BEGIN { for (i = 0; i < n; i++) print i % 256, int(i / 256) % 256, 1, 0, 0, 2, 0, 0, 255, 0, 0 }' \
    >/tmp/states.in
# One of each first, uncounted, to warm the page cache.
tally-serve </tmp/states.in || { echo "bench: tally-serve failed"; exit 1; }
tally-send 1 0 0 2 0 0 0 0 255 0 0 || { echo "bench: tally-send failed"; exit 1; }

# A pipe's lines read together are one burst, of which tally-serve writes
# the last: the states a second it takes are its start to its exit.
send_total=0
wall_total=0
r=0
while [ $r -lt "$rounds" ]; do
    mark=$(lines /tmp/bench.out)
    started=$(uptime_cs)
    # shellcheck disable=SC2002 # a pipe, as a user's feed is
    cat /tmp/states.in | tally-serve || { echo "bench: tally-serve failed"; exit 1; }
    wall=$(seconds_since "$started")
    wait_until 10 sh -c "tail -n 1 /tmp/bench.out | grep -q '^$(tail -n 1 /tmp/states.in | awk '{ printf "%02x %02x", $1, $2 }')'" ||
        { echo "bench: the last state never reached the device"; exit 1; }
    written=$(span "$mark" | cut -d' ' -f2)
    mark=$(lines /tmp/bench.out)
    i=0
    while [ $i -lt "$calls" ]; do
        tally-send $((i % 256)) 0 0 2 0 0 0 0 255 0 0 || { echo "bench: tally-send failed"; exit 1; }
        i=$((i + 1))
    done
    wait_until 30 has_lines /tmp/bench.out $((mark + calls)) || { echo "bench: reports lost"; exit 1; }
    send_span=$(span "$mark" | cut -d' ' -f1)
    echo "bench: round $((r + 1)): tally-serve took $states states in $wall s from its start to its exit" \
        "($written reports written, the last its last), tally-send $(rate "$calls" "$send_span") calls/s"
    send_total=$(awk "BEGIN { print $send_total + $send_span }")
    wall_total=$(awk "BEGIN { print $wall_total + $wall }")
    r=$((r + 1))
done
serve_rate=$(awk "BEGIN { printf \"%.1f\", $rounds * $states / $wall_total }")
send_rate=$(awk "BEGIN { printf \"%.1f\", $rounds * ($calls - 1) / $send_total }")
echo "bench: states per second: tally-serve $serve_rate from its start to its exit, tally-send called once per state $send_rate"
echo "bench: ratio tally-serve/tally-send = $(awk "BEGIN { printf \"%.1f\", $serve_rate / $send_rate }")"
stop_device bench

# From here on the device takes a report a millisecond, as a full-speed
# device's interrupt frame does.
start_device bench dummy_udc.0 16d0 080e --stamp --pace 1 || { echo "bench: the slow device did not come up"; exit 1; }

# percentiles FILE: the median, 99th percentile and most of the numbers in
# FILE, sorted.
percentiles() {
    n=$(lines "$1")
    echo "median $(sed -n "$(((n + 1) / 2))p" "$1") ms, 99th percentile $(sed -n "$(((n * 99 + 99) / 100))p" "$1") ms," \
        "most $(tail -n 1 "$1") ms"
}

# A datagram's way to the device: tally-peer notes the time just before each
# send, the device the time it read the report; the gap between datagrams
# keeps each alone on its way, so that none waits behind another.
tally-serve --udp 127.0.0.1:9001 --tsl50-udp 127.0.0.1:9012 </dev/null &
serve=$!
wait_until 20 sh -c 'netstat -uln | grep -q "127.0.0.1:9001 " && netstat -uln | grep -q "127.0.0.1:9012 "' ||
    { echo "bench: tally-serve does not listen"; exit 1; }
mark=$(lines /tmp/bench.out)
set --
i=0
while [ $i -lt "$datagrams" ]; do
    set -- "$@" "$((i % 256)) $((i / 256 % 256)) 0 3 0 0 0 0 255 0 0"
    i=$((i + 1))
done
tally-peer udp 127.0.0.1:9001 --stamp --gap 20 "$@" >/tmp/sent.times || { echo "bench: tally-peer failed"; exit 1; }
wait_until 30 has_lines /tmp/bench.out $((mark + datagrams)) || { echo "bench: datagrams lost"; exit 1; }
# Each report is matched with its datagram by the number in its first two
# bytes: a report lost or out of order stops the benchmark.
sed -n "$((mark + 1)),\$p" /tmp/bench.out | paste /tmp/sent.times - |
    awk '{ if (("0x" $2) + 0 != (NR - 1) % 256 || ("0x" $3) + 0 != int((NR - 1) / 256) % 256) { print "mismatch"; exit 1 }
           printf "%.3f\n", (substr($NF, 2) - $1) / 1e6 }' | sort -n >/tmp/latency.ms
! grep -q mismatch /tmp/latency.ms || { echo "bench: a report out of order"; exit 1; }
echo "bench: UDP datagram to report at the slow device, $(lines /tmp/latency.ms) datagrams 20 ms apart: $(percentiles /tmp/latency.ms)"

# The same for TSL 5.0: each packet sets tally slots 1 to 6 to the base-4
# digits of its number (each message's left tally, 0 to 3, which the
# default map writes as that byte), so that each report tells its packet.
mark=$(lines /tmp/bench.out)
set --
i=0
while [ $i -lt "$datagrams" ]; do
    packet="28 00 00 00 00 00"
    k=1
    n=$i
    while [ $k -le 6 ]; do
        packet="$packet $(printf '%02x 00 %02x 00 00 00' $k $(((n % 4) * 16)))"
        n=$((n / 4))
        k=$((k + 1))
    done
    set -- "$@" "$packet"
    i=$((i + 1))
done
tally-peer udp 127.0.0.1:9012 --hex --stamp --gap 20 "$@" >/tmp/sent.times || { echo "bench: tally-peer failed"; exit 1; }
wait_until 30 has_lines /tmp/bench.out $((mark + datagrams)) || { echo "bench: TSL datagrams lost"; exit 1; }
sed -n "$((mark + 1)),\$p" /tmp/bench.out | paste /tmp/sent.times - |
    awk '{ n = 0; for (k = 7; k >= 2; k--) n = n * 4 + ("0x" $k) + 0
           if (n != NR - 1) { print "mismatch"; exit 1 }
           printf "%.3f\n", (substr($NF, 2) - $1) / 1e6 }' | sort -n >/tmp/latency.ms
! grep -q mismatch /tmp/latency.ms || { echo "bench: a TSL report out of order"; exit 1; }
echo "bench: TSL 5.0 datagram to report at the slow device, $(lines /tmp/latency.ms) datagrams 20 ms apart: $(percentiles /tmp/latency.ms)"

# Bursts: 20 datagrams at once, then a rest of 50 ms, BURSTS times; the lag
# of each is from the send of its last datagram to that state's report. A
# burst whose last state never came is counted apart.
mark=$(lines /tmp/bench.out)
tally-peer udp 127.0.0.1:9001 --stamp --burst 20 --gap 50 --count $((bursts * 20)) "# 0 4 0 0 0 0 255 0 0" \
    >/tmp/sent.times || { echo "bench: tally-peer failed"; exit 1; }
sleep 1
sed -n "$((mark + 1)),\$p" /tmp/bench.out | awk -v k=20 'NR == FNR { sent[NR - 1] = $1; next }
    { n = ("0x" $1) + 256 * ("0x" $2); if (n % k == k - 1 && !(n in seen)) { seen[n] = 1; printf "%.3f\n", (substr($NF, 2) - sent[n]) / 1e6 } }' \
    /tmp/sent.times - | sort -n >/tmp/lag.ms
echo "bench: lag from a burst's last state to its report at the slow device, $(lines /tmp/lag.ms) of $bursts bursts" \
    "of 20 datagrams 50 ms apart: $(percentiles /tmp/lag.ms)"

# The review's experiments. The last of 5000 datagrams sent at once.
mark=$(lines /tmp/bench.out)
tally-peer udp 127.0.0.1:9001 --count 5000 "# 0 5 0 0 0 0 255 0 0" || { echo "bench: tally-peer failed"; exit 1; }
sleep 2
last=$(tail -n 1 /tmp/bench.out | awk '{ print ("0x" $1) + 256 * ("0x" $2) }')
echo "bench: 5000 datagrams at once: $(($(lines /tmp/bench.out) - mark)) reports, the last lit state $((last + 1)) of 5000"
kill -TERM "$serve"
wait "$serve"

# A standard-input line written just after one 64 KB datagram of 2900
# lines: its delay from the datagram's send to its report.
rm -f /tmp/serve.fifo
mkfifo /tmp/serve.fifo
tally-serve --udp 127.0.0.1:9001 </tmp/serve.fifo 2>/dev/null &
serve=$!
exec 3>/tmp/serve.fifo
wait_until 20 sh -c 'netstat -uln | grep -q "127.0.0.1:9001 "' || { echo "bench: tally-serve does not listen"; exit 1; }
awk 'BEGIN { for (i = 0; i < 2900; i++) printf "%d 0 6 0 0 0 0 0 0 0 0\n", i % 10 }' >/tmp/big.dgram
tally-peer udp 127.0.0.1:9001 --stamp "$(cat /tmp/big.dgram)" >/tmp/sent.times 2>/tmp/peer.err ||
    { echo "bench: the 64 KB datagram: tally-peer failed: $(cat /tmp/peer.err)"; exit 1; }
echo "7 7 7 7 7 7 7 7 7 7 7" >&3
wait_until 30 sh -c "grep -q '^07 07 07 07 07 07 07 07 07 07 07 ' /tmp/bench.out" || { echo "bench: the stdin line never came"; exit 1; }
stdin_at=$(grep '^07 07 07 07 07 07 07 07 07 07 07 ' /tmp/bench.out | tail -n 1 | awk '{ print substr($NF, 2) }')
echo "bench: a stdin line behind a datagram of 2900 lines ($(wc -c </tmp/big.dgram) bytes): reported" \
    "$(awk "BEGIN { printf \"%.1f\", ($stdin_at - $(cat /tmp/sent.times)) / 1e6 }") ms after the datagram's send"
exec 3>&-
kill -TERM "$serve" 2>/dev/null
wait "$serve"

# One TCP peer writing a state every 500 us, twice the device's rate, for
# 1.5 s: the lag of its last state.
tally-serve --tcp 127.0.0.1:9002 </dev/null 2>/dev/null &
serve=$!
wait_until 20 sh -c 'netstat -tln | grep -q "127.0.0.1:9002 "' || { echo "bench: tally-serve does not listen"; exit 1; }
tally-peer tcp 127.0.0.1:9002 --stamp "0*3000/500+# 0 8 0 0 0 0 255 0 0
" >/tmp/sent.times || { echo "bench: tally-peer failed"; exit 1; }
wait_until 30 sh -c "grep -q '^b7 0b 00 08 ' /tmp/bench.out" || { echo "bench: the TCP peer's last state never came"; exit 1; }
tcp_at=$(grep '^b7 0b 00 08 ' /tmp/bench.out | tail -n 1 | awk '{ print substr($NF, 2) }')
echo "bench: a TCP peer at twice the device's rate for 1.5 s: its last state reported" \
    "$(awk "BEGIN { printf \"%.1f\", ($tcp_at - $(tail -n 1 /tmp/sent.times)) / 1e6 }") ms after its write"
kill -TERM "$serve"
wait "$serve"

# Standard error a full pipe nobody reads, and a refused peer flooding: a
# good line's way to the device, and how SIGTERM ends it.
rm -f /tmp/err.fifo
mkfifo /tmp/err.fifo
# shellcheck disable=SC2217 # it holds the read end open, and never reads
sleep 600 </tmp/err.fifo &
stalled=$!
cat /dev/zero >/tmp/err.fifo &
filler=$!
tally-serve --udp 127.0.0.1:9001 --tcp 127.0.0.1:9002 --allow 127.0.0.1 </dev/null 2>/tmp/err.fifo &
serve=$!
wait_until 20 sh -c 'netstat -tln | grep -q "127.0.0.1:9002 "' || { echo "bench: tally-serve does not listen"; exit 1; }
tally-peer udp 127.0.0.1:9001 --from 127.0.0.2 --for 4000 "9 9 9 9 9 9 9 9 9 9 9" &
flooder=$!
sleep 0.5
started=$(uptime_cs)
tally-peer tcp 127.0.0.1:9002 "0+10 10 10 10 10 10 10 10 10 10 10
"
if wait_until 3 sh -c "grep -q '^0a 0a 0a 0a 0a 0a 0a 0a 0a 0a 0a ' /tmp/bench.out"; then
    good="lit after $(seconds_since "$started") s"
else
    good="not lit in 3 s"
fi
stopping=$(uptime_cs)
kill -TERM "$serve"
( sleep 5; kill -KILL "$serve" ) 2>/dev/null &
killer=$!
wait "$serve"
status=$?
echo "bench: standard error stalled, a refused peer flooding: a good line $good; SIGTERM ended it" \
    "after $(seconds_since "$stopping") s with status $status$([ "$status" -eq 137 ] && echo ", killed 5 s after it")"
kill "$killer" "$flooder" "$filler" "$stalled" 2>/dev/null
stop_device bench
