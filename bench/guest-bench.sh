# shellcheck shell=dash
# In the guest: wall time of blocks of runs against the virtual tally device,
# tally-send and the floor taking turns so that drift hits both alike.
#   guest-bench.sh BLOCKS RUNS_PER_BLOCK
# shellcheck source=tests/vm/guest/guest-lib.sh
. /vm/guest-lib.sh
blocks=$1
runs=$2

start_device bench dummy_udc.0 16d0 080e || { echo "bench: the virtual device did not come up"; exit 1; }

# Centiseconds since boot.
now() { read -r up _ </proc/uptime; echo "${up%.*}${up#*.}"; }

block() {
    start=$(now)
    i=0
    while [ $i -lt "$runs" ]; do
        "$1" 1 0 0 2 0 0 0 0 255 0 0 || { echo "bench: $1 failed"; exit 1; }
        i=$((i + 1))
    done
    echo $(($(now) - start))
}

# One block each first, uncounted, to warm the page cache.
block /bin/tally-send >/dev/null
block /bin/tally-floor >/dev/null
send_total=0
floor_total=0
b=0
while [ $b -lt "$blocks" ]; do
    s=$(block /bin/tally-send)
    f=$(block /bin/tally-floor)
    echo "bench: block $((b + 1)): tally-send ${s}0 ms, floor ${f}0 ms for $runs runs each"
    send_total=$((send_total + s))
    floor_total=$((floor_total + f))
    b=$((b + 1))
done
expected=$(((blocks + 1) * runs * 2))
got=$(wc -l </tmp/bench.out)
[ "$got" -eq "$expected" ] || { echo "bench: the device received $got reports, not $expected"; exit 1; }
echo "bench: guest wall time: tally-send ${send_total}0 ms, floor ${floor_total}0 ms" \
    "over $((blocks * runs)) runs each"
echo "bench: guest ratio tally-send/floor = $(awk "BEGIN { printf \"%.3f\", $send_total / $floor_total }")"
kill -TERM %1 2>/dev/null
