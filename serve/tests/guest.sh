# shellcheck shell=dash
# tally-serve's end-to-end cases, for every guest that runs them: sourced
# by guest-lib.sh, as each program's own cases are, so it only defines. The
# cases run tally-serve as $SERVE, and read the device's reports from
# /tmp/main.out as the cases of guest-lib.sh do. A guest's cases call its
# hooks by program_cases KIND:
#   tally_serve_e2e   the initramfs guests, with the main device attached:
#                     the pipe, SIGTERM, --dark-after, listener, load and
#                     unplug cases, on this build's tally-serve beside $SEND
#   tally_serve_wine  the Windows guest: the installed tally-serve.exe
#                     under Wine, piped and on the loopback
#   tally_serve_seat  the systemd guest: the units as the package installs
#                     them, and as the README has an administrator change
#                     them; it leaves the socket enabled and the service
#                     running, for
#   tally_serve_seat_installed, _removed, _purged: the systemd guest, after
#                     each install (over the service running), the removal
#                     and the purge: what the maintainer scripts did
#   tally_serve_seat_running  the systemd guest: the service left running
#                     again, before an upgrade
# It uses guest-lib.sh's globals (sent, sentinel, sentinel_hex,
# device_seen) and the guest's $backend, which shellcheck cannot follow
# from a file that others source:
# shellcheck disable=SC2154,SC2034

# serve_hex_lines V...: each value as a report of eleven times that byte,
# one line each, as the device prints them.
serve_hex_lines() {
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

# serve_in_order SENT GOT: the reports in the file GOT are the states in
# the file SENT (hex lines, as the device prints them) or some of them, in
# their order, none twice, and the last is SENT's last: lines read
# together are one burst, of which only the last is written, and the state
# lit at the end is the last one given. No state sent, no report.
serve_in_order() {
    if [ ! -s "$1" ]; then
        [ ! -s "$2" ]
        return
    fi
    [ "$(tail -n 1 "$2")" = "$(tail -n 1 "$1")" ] &&
        awk 'NR == FNR { sent[++n] = $0; next }
             { for (k++; k <= n && sent[k] != $0; k++) continue; if (k > n) exit 1 }' "$1" "$2"
}

# serve_last_is LINE: the device's last report is LINE;
# serve_sentinel_past MARK: and it is the sentinel, past line MARK.
serve_last_is() { [ "$(tail -n 1 /tmp/main.out)" = "$1" ]; }
serve_sentinel_past() { has_lines /tmp/main.out $(($1 + 1)) && serve_last_is "$sentinel_hex"; }

# serve_then_sentinel MARK SENT: after a run that has ended, tally-send
# sends the sentinel; the device received, past MARK, the states in the
# file SENT as serve_in_order takes them, and then the sentinel, so
# nothing more. What it received is left in /tmp/got.
serve_then_sentinel() {
    # shellcheck disable=SC2086
    send $sentinel
    serve_sentinel_received "$@"
}
# serve_sentinel_received MARK SENT: the same, the sentinel sent.
serve_sentinel_received() {
    wait_until 10 serve_sentinel_past "$1"
    sed -n "$(($1 + 1)),\$p" /tmp/main.out >/tmp/got
    sed '$d' /tmp/got >/tmp/got.states
    [ "$(tail -n 1 /tmp/got)" = "$sentinel_hex" ] && serve_in_order "$2" /tmp/got.states
}

# serve_lit_within CS LINE: the device's last report is LINE within CS
# hundredths of a second by the guest's clock, polled every 10 ms; the
# time it took is left in $took.
serve_lit_within() {
    since=$(uptime_cs)
    until [ "$(tail -n 1 /tmp/main.out)" = "$2" ]; do
        [ $(($(uptime_cs) - since)) -gt "$1" ] && break
        sleep 0.01
    done
    took=$(seconds_since "$since")
    [ "$(tail -n 1 /tmp/main.out)" = "$2" ]
}

# serve_pipe_case NAME STATUS ERROR_LINES INPUT EXPECTED: INPUT (printf's
# %b; a line LONG stands for eleven values followed by 100000 spaces) piped
# into tally-serve, which ends with STATUS, says one error line for each
# stdin line in ERROR_LINES and nothing else, and prints nothing; the
# device receives the states EXPECTED (lines) as serve_in_order takes them,
# and nothing more.
serve_pipe_case() {
    name=$1
    want=$2
    errors=$3
    printf '%b' "$4" | awk '$0 == "LONG" { s = " "; while (length(s) < 100000) s = s s; print "9 9 9 9 9 9 9 9 9 9 9" s; next } { print }' >/tmp/serve.in
    # awk ends every line: a last line without one is given without one.
    case $4 in *'\n') ;; *) printf '%s' "$(cat /tmp/serve.in)" >/tmp/serve.in ;; esac
    printf '%s' "${5:+$5
}" >/tmp/sent.hex
    mark=$(lines /tmp/main.out)
    : >/tmp/got
    # shellcheck disable=SC2002 # a pipe, as a user's feed is
    cat /tmp/serve.in | "$SERVE" >/tmp/serve.out 2>/tmp/serve.err
    served=$?
    # shellcheck disable=SC2086
    if [ "$served" -eq "$want" ] && [ ! -s /tmp/serve.out ] && serve_errors_name $errors &&
        serve_then_sentinel "$mark" /tmp/sent.hex && [ "$sent" -eq 0 ]; then
        ok "$backend: tally-serve: $name"
    else
        not_ok "$backend: tally-serve: $name: status $served, stdout '$(cat /tmp/serve.out)'," \
            "stderr '$(head -c 600 /tmp/serve.err)', the sentinel's status $sent; the states sent:" \
            "'$(tr '\n' ';' </tmp/sent.hex)'; the device received:"
        sed 's/^/  | /' /tmp/got
    fi
}

# serve_pipe_cases: with the main device attached, lines piped into
# tally-serve: the values as tally-send takes them, bad lines among good
# ones, and a burst of 2000 states.
serve_pipe_cases() {
    serve_pipe_case "values converted as tally-send converts them" 0 "" \
        "256 300 -1 -128 -129 +5 7 12abc 3.9 010 0x10\n" "00 2c ff 80 7f 05 07 0c 03 0a 00"
    serve_pipe_case "bad lines: an error each, nothing sent for them, the good ones in order, the last lit" 0 "2 4 6" \
        "1 1 1 1 1 1 1 1 1 1 1\n2 2 2 2 2 2 2 2 2 2\n3 3 3 3 3 3 3 3 3 3 3\n4 4 4 4 4 4 4 4 4 4 4 4\n5 5 5 5 5 5 5 5 5 5 5\nLONG\n6 6 6 6 6 6 6 6 6 6 6\n" \
        "$(serve_hex_lines 1 3 5 6)"
    serve_pipe_case "a bad last line: the state before it stands, status 0" 0 "2" \
        "7 7 7 7 7 7 7 7 7 7 7\n8 8\n" "$(serve_hex_lines 7)"
    serve_pipe_case "no good line: nothing sent, and no state failed, status 0" 0 "1" "9 9 9\n" ""
    serve_pipe_case "a last line without a newline still counts, and is lit" 0 "" \
        "10 10 10 10 10 10 10 10 10 10 10\n11 11 11 11 11 11 11 11 11 11 11" "$(serve_hex_lines 10 11)"
    serve_pipe_case "CR LF line ends, as a Windows file has them" 0 "" \
        "12 12 12 12 12 12 12 12 12 12 12\r\n13 13 13 13 13 13 13 13 13 13 13\r\n" "$(serve_hex_lines 12 13)"
    serve_pipe_case "tabs and runs of spaces between values; blank lines passed over" 0 "" \
        "\n14\t14  14 14 14 14 14 14 14 14 14 \n \t\n15 15 15 15 15 15 15 15 15 15 15\n" "$(serve_hex_lines 14 15)"

    # A burst of 2000 states into a pipe held open, after a first state
    # that shows the device held: every byte of each from its number, so
    # that a report repeated, reordered or made of two states shows in the
    # record. The last is lit within half a second of the burst's end (the
    # device takes a report a millisecond: the bench gives the figure);
    # the pipe closed, tally-serve ends with status 0.
    awk 'BEGIN { for (i = 0; i < 2000; i++) { for (k = 0; k < 9; k++) printf "%d ", (i + 29 * k) % 256; print int(i / 256), i % 256 } }' >/tmp/states.in
    awk '{ for (k = 1; k <= 11; k++) printf k < 11 ? "%02x " : "%02x\n", $k }' /tmp/states.in >/tmp/states.expected
    serve_start
    echo "0 0 0 0 0 0 0 0 0 0 0" >&3
    wait_until 10 serve_last_is "$(serve_hex_lines 0)"
    mark=$(lines /tmp/main.out)
    cat /tmp/states.in >&3
    serve_lit_within 50 "$(tail -n 1 /tmp/states.expected)"
    lit=$?
    serve_end eof
    : >/tmp/got
    if [ "$lit" -eq 0 ] && [ "$served" -eq 0 ] && [ ! -s /tmp/serve.out ] && [ ! -s /tmp/serve.err ] &&
        serve_then_sentinel "$mark" /tmp/states.expected; then
        ok "$backend: tally-serve: 2000 states from a pipe in one burst: the last lit $took s after it," \
            "$(lines /tmp/got.states) reports, each one of them, in order"
    else
        not_ok "$backend: tally-serve: a burst of 2000 states: the last lit: $([ "$lit" -eq 0 ] && echo yes || echo no)" \
            "after $took s; status $served, stderr '$(head -c 600 /tmp/serve.err)'; the device received" \
            "$(lines /tmp/got) reports, the last 8:"
        tail -n 8 /tmp/got | sed 's/^/  | /'
    fi
}

# serve_net_case NAME ERRORS EXPECTED PEER_ARG...: tally-peer with
# PEER_ARGs against the listening tally-serve; the device receives the
# states EXPECTED (lines) as serve_in_order takes them, then the sentinel
# as a datagram, and nothing more; tally-serve says ERRORS lines, each
# naming the peer 127.0.0.1.
serve_net_case() {
    name=$1
    errors=$2
    printf '%s' "${3:+$3
}" >/tmp/sent.hex
    shift 3
    mark=$(lines /tmp/main.out)
    said=$(lines /tmp/serve.err)
    tally-peer "$@" >/tmp/peer.out 2>&1
    peered=$?
    # The sentinel goes once the peer's last state is lit: a listener that
    # takes its sockets in another order may rightly put a datagram first.
    [ ! -s /tmp/sent.hex ] || wait_until 10 serve_last_is "$(tail -n 1 /tmp/sent.hex)"
    tally-peer udp 127.0.0.1:9001 "$sentinel"
    serve_sentinel_received "$mark" /tmp/sent.hex
    in_order=$?
    sed -n "$((said + 1)),\$p" /tmp/serve.err >/tmp/said
    if [ "$peered" -eq 0 ] && [ "$in_order" -eq 0 ] && [ "$(lines /tmp/said)" -eq "$errors" ] &&
        [ "$(grep -c '^tally-serve: .*127\.0\.0\.1' /tmp/said)" -eq "$errors" ]; then
        ok "$backend: tally-serve: $name"
    else
        not_ok "$backend: tally-serve: $name: tally-peer's status $peered ('$(cat /tmp/peer.out)'), said '$(cat /tmp/said)';" \
            "the states sent: '$(tr '\n' ';' </tmp/sent.hex)'; the device received:"
        sed 's/^/  | /' /tmp/got
    fi
}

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
# serve_within_a_second FILE COUNT: FILE has COUNT lines within a second by
# the guest's clock; the time it took is left in $took.
serve_within_a_second() {
    since=$(uptime_cs)
    while ! has_lines "$1" "$2"; do
        [ $(($(uptime_cs) - since)) -gt 100 ] && break
        sleep 0.02
    done
    took=$(seconds_since "$since")
    has_lines "$1" "$2"
}
# serve_said_gone COUNT: tally-serve said COUNT times that the device went;
# serve_gone_and_back COUNT: and after each that it was back, and nothing
# else.
# serve_back_alone VALUE: the device $held, plugged back in, got the last
# state (VALUE's line) within a second and nothing else, the device $other
# nothing past $other_mark, and tally-serve said it gone and back once;
# serve_back_said: what each of them received, and what tally-serve said.
serve_back_alone() {
    serve_hex_lines "$1" >/tmp/want
    serve_within_a_second "/tmp/$held.out" 1 && sleep 0.2 && cmp -s /tmp/want "/tmp/$held.out" &&
        serve_quiet "/tmp/$other.out" "$other_mark" && serve_gone_and_back 1
}
serve_back_said() {
    echo "it received '$(cat "/tmp/$held.out")', the other" \
        "'$(sed -n "$((other_mark + 1)),\$p" "/tmp/$other.out" | tr '\n' ';')', stderr '$(cat /tmp/serve.err)'"
}
serve_said_gone() { [ "$(grep -c '^tally-serve: tally device gone; waiting for it' /tmp/serve.err)" -eq "$1" ]; }
serve_gone_and_back() { serve_said_gone "$1" && [ "$(grep -c '^tally-serve: ' /tmp/serve.err)" -eq $(($1 * 2)) ]; }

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
    serve_hex_lines 20 >/tmp/want
    echo "20 20 20 20 20 20 20 20 20 20 20" >&3
    reports_since /tmp/main.out "$mark" 1 | cmp -s /tmp/want - || not_ok "$backend: tally-serve: the first state before any unplug: '$(cat /tmp/main.out)'"
    stop_device main
    if ! start_device back1 dummy_udc.0 16d0 080e --pace 1; then
        not_ok "$backend: tally-serve: the device comes back"
        serve_end KILL
        stop_device back1
        device_seen=
        start_device main dummy_udc.0 16d0 080e --pace 1
        return
    fi
    if serve_within_a_second /tmp/back1.out 1 && sleep 0.2 && cmp -s /tmp/want /tmp/back1.out; then
        ok "$backend: tally-serve: replugged, the last state again within a second ($took s)"
    else
        not_ok "$backend: tally-serve: replugged: after $took s the device received '$(cat /tmp/back1.out)', stderr '$(cat /tmp/serve.err)'"
    fi
    stop_device back1
    # The state below comes once tally-serve has found the device gone.
    wait_until 5 serve_said_gone 2
    echo "21 21 21 21 21 21 21 21 21 21 21" >&3
    if ! start_device back2 dummy_udc.0 16d0 080e --pace 1; then
        not_ok "$backend: tally-serve: the device comes back once more"
        serve_end KILL
        stop_device back2
        device_seen=
        start_device main dummy_udc.0 16d0 080e --pace 1
        return
    fi
    serve_hex_lines 21 >/tmp/want
    if serve_within_a_second /tmp/back2.out 1 && sleep 0.2 && cmp -s /tmp/want /tmp/back2.out && serve_gone_and_back 2; then
        ok "$backend: tally-serve: a state given while unplugged arrives on replug, alone ($took s)"
    else
        not_ok "$backend: tally-serve: given while unplugged: after $took s the device received '$(cat /tmp/back2.out)', stderr '$(cat /tmp/serve.err)'"
    fi
    stop_device back2
    wait_until 5 serve_said_gone 3
    echo "22 22 22 22 22 22 22 22 22 22 22" >&3
    serve_end eof
    if [ "$served" -eq 1 ] && [ ! -s /tmp/serve.out ]; then
        ok "$backend: tally-serve: stdin ends with the last state undelivered: status 1"
    else
        not_ok "$backend: tally-serve: undelivered at the end: status $served, stdout '$(cat /tmp/serve.out)', stderr '$(cat /tmp/serve.err)'"
    fi
    device_seen=
    start_device main dummy_udc.0 16d0 080e --pace 1
}

# SIGTERM mid-stream: status 0, every report so far whole, one of the
# states, in order, and the device free at once: tally-send opens it (and,
# on the libusb back end, claims it) straight after. The stream has no end
# of its own: each state is its number in its first three bytes, high byte
# first, so that the hex lines of states in order sort in order, and the
# rest 1 to 8.
serve_sigterm_case() {
    mark=$(lines /tmp/main.out)
    awk 'BEGIN { for (i = 0; ; i++) print int(i / 65536) % 256, int(i / 256) % 256, i % 256, 1, 2, 3, 4, 5, 6, 7, 8 }' |
        "$SERVE" >/tmp/serve.out 2>/tmp/serve.err &
    serve_pid=$!
    wait_until 20 has_lines /tmp/main.out $((mark + 50))
    serve_end TERM
    # However many states went out before the signal, the sentinel comes
    # straight after them.
    # shellcheck disable=SC2086
    send $sentinel
    wait_until 10 serve_sentinel_past "$mark"
    sed -n "$((mark + 1)),\$p" /tmp/main.out >/tmp/got
    sent_so_far=$(($(lines /tmp/got) - 1))
    if [ "$served" -eq 0 ] && [ ! -s /tmp/serve.out ] && [ ! -s /tmp/serve.err ] && [ "$sent" -eq 0 ] &&
        [ "$sent_so_far" -ge 50 ] && [ "$(tail -n 1 /tmp/got)" = "$sentinel_hex" ] &&
        sed '$d' /tmp/got | awk '!/^[0-9a-f][0-9a-f] [0-9a-f][0-9a-f] [0-9a-f][0-9a-f] 01 02 03 04 05 06 07 08$/ || $0 <= last { exit 1 } { last = $0 }'; then
        ok "$backend: tally-serve: SIGTERM mid-stream: status 0, $sent_so_far reports whole and in order, the device free at once"
    else
        not_ok "$backend: tally-serve: SIGTERM: status $served, stderr '$(head -c 300 /tmp/serve.err)';" \
            "tally-send then: status $sent, stderr '$(cat /tmp/send.err)'; the device received $sent_so_far, the first out of order:"
        awk '!/ 01 02 03 04 05 06 07 08$/ || $0 <= last { n++ } n && n <= 8 { print } { last = $0 }' /tmp/got | sed 's/^/  | /'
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
    serve_net_case "UDP: a state a datagram" 0 "$(serve_hex_lines 30 31)" \
        udp 127.0.0.1:9001 "30 30 30 30 30 30 30 30 30 30 30" "31 31 31 31 31 31 31 31 31 31 31
"
    serve_net_case "UDP: a bad datagram, named by its peer, and the next one good" 1 "$(serve_hex_lines 32)" \
        udp 127.0.0.1:9001 "32 32 32" "32 32 32 32 32 32 32 32 32 32 32"
    serve_net_case "TCP: lines cut across writes, each whole" 0 "$(serve_hex_lines 33 34)" \
        tcp 127.0.0.1:9002 "0+33 33 33 33 33" =200 "0+ 33 33 33 33 33 33
" "?/tmp/main.out+1" "0+34 34 34 34 34 34 34 34 34 34 34
"
    # The second client's line is sent and received whole while the first's
    # is half written: neither waits for the other, and nothing mixes.
    serve_net_case "TCP: two clients at once, each line whole" 0 "$(serve_hex_lines 36 35)" \
        tcp 127.0.0.1:9002 "0+35 35 35 35 35 35" "1+36 36 36 36 36 36 36 36 36 36 36
" "?/tmp/main.out+1" "0+ 35 35 35 35 35
" 1- 0-
    serve_net_case "TCP: a bad line, named by its peer, and the next one good" 1 "$(serve_hex_lines 37)" \
        tcp 127.0.0.1:9002 "0+37 37
37 37 37 37 37 37 37 37 37 37 37
"
    # Sixteen connections that say nothing fill every slot; fifteen of
    # them then send a blank line, and the one idle longest gives way to
    # the switcher's, whose line arrives: the one line said.
    nl='
'
    set -- 0 1 2 3 4 5 6 7 8 9 a b c d e f
    for c in "$@"; do set -- "$@" "$c+"; shift; done
    set -- "$@" =200
    for c in 1 2 3 4 5 6 7 8 9 a b c d e f; do set -- "$@" "$c+$nl"; done
    serve_net_case "TCP: 16 idle connections, then the switcher's: its line arrives, the idlest closed for it" 1 \
        "$(serve_hex_lines 43)" tcp 127.0.0.1:9002 "$@" =200 "g+43 43 43 43 43 43 43 43 43 43 43$nl" \
        "?/tmp/main.out+1" 0!
    grep -q "idle longest of 16 connections; closed for tcp 127\.0\.0\.1:" /tmp/said ||
        not_ok "$backend: tally-serve: the idlest connection's line: said '$(cat /tmp/said)'"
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
    if serve_hex_lines 39 | cmp -s - /tmp/got && [ "$served" -eq 0 ]; then
        ok "$backend: tally-serve: --allow: a peer not listed sets nothing, a listed one does"
    else
        not_ok "$backend: tally-serve: --allow: status $served, stderr '$(cat /tmp/serve.err)'; the device received:"
        sed 's/^/  | /' /tmp/got
    fi
}

# serve_listening PORT...: tally-serve listens on each 127.0.0.1:PORT (UDP
# or TCP) within 20 s.
serve_listening() {
    for port in "$@"; do
        wait_until 20 sh -c "netstat -uln | grep -q '127.0.0.1:$port ' || netstat -tln | grep -q '127.0.0.1:$port '" ||
            return 1
    done
}

# serve_flood_case: 5000 datagrams as fast as tally-peer sends them, one
# numbered state each: the last is lit within half a second of the last
# send, and every report is one of them, in order. What tally-serve said
# goes with the result: the kernel's drops, when there were any.
serve_flood_case() {
    awk 'BEGIN { for (i = 0; i < 5000; i++) printf "%02x %02x 2c 2c 2c 2c 2c 2c 2c 2c 2c\n", i % 256, int(i / 256) % 256 }' \
        >/tmp/flood.expected
    mark=$(lines /tmp/main.out)
    said=$(lines /tmp/serve.err)
    tally-peer udp 127.0.0.1:9001 --count 5000 "# 44 44 44 44 44 44 44 44 44" >/tmp/peer.out 2>&1
    peered=$?
    serve_lit_within 50 "$(tail -n 1 /tmp/flood.expected)"
    lit=$?
    sed -n "$((mark + 1)),\$p" /tmp/main.out >/tmp/got
    sed -n "$((said + 1)),\$p" /tmp/serve.err >/tmp/said
    if [ "$peered" -eq 0 ] && [ "$lit" -eq 0 ] && serve_in_order /tmp/flood.expected /tmp/got; then
        ok "$backend: tally-serve: a flood of 5000 datagrams: the last lit $took s after it, $(lines /tmp/got) reports," \
            "each one of them, in order$([ -s /tmp/said ] && echo "; said '$(tr '\n' ';' </tmp/said)'")"
    else
        not_ok "$backend: tally-serve: a flood of 5000 datagrams: tally-peer's status $peered ('$(cat /tmp/peer.out)')," \
            "the last lit: $([ "$lit" -eq 0 ] && echo yes || echo no) after $took s; said '$(tr '\n' ';' </tmp/said)';" \
            "the device received $(lines /tmp/got) reports, the last 8:"
        tail -n 8 /tmp/got | sed 's/^/  | /'
    fi
}

# serve_newest_case: while a flood of blank datagrams on a second UDP
# listener keeps the loop busy, a TCP line and then, 20 ms later, a UDP
# line: the later arrival, the UDP line, is what stays lit, whatever order
# a round reads its sources in. The flood comes in bursts of 16 a
# millisecond: unpaced, it can overflow the loopback's backlog of packets,
# which drops the TCP line too, and its retransmission then truly arrives
# after the UDP line (the likeliest reading of one failure, armhf libusb
# under load, where only the TCP line was lit).
# process_state NAME PID: "NAME STATE in WCHAN", from /proc: whether it
# runs, sleeps, or waits in the kernel (D), and where.
process_state() {
    echo "$1 $(cut -d ' ' -f 3 "/proc/$2/stat" 2>/dev/null) in $(cat "/proc/$2/wchan" 2>/dev/null)"
}
# What the kernel dropped or sent again on the way in: packets past a
# CPU's backlog (/proc/net/softnet_stat's second column), datagrams UDP
# refused and segments TCP sent again (/proc/net/snmp's InErrors and
# RcvbufErrors, RetransSegs), as "backlog N, udp N N, tcp again N".
kernel_drops() {
    backlog=0
    while read -r _ dropped _; do backlog=$((backlog + 0x$dropped)); done </proc/net/softnet_stat
    echo "backlog $backlog, udp $(awk '/^Udp:/ && ++n == 2 { print $4, $6 }' /proc/net/snmp)," \
        "tcp again $(awk '/^Tcp:/ && ++n == 2 { print $13 }' /proc/net/snmp)"
}
serve_newest_case() {
    drops_before=$(kernel_drops)
    said=$(lines /tmp/serve.err)
    tally-peer udp 127.0.0.1:9003 --for 3000 --burst 16 --gap 1 "$nl" >/tmp/flood.out 2>&1 &
    flooder=$!
    sleep 0.5
    mark=$(lines /tmp/main.out)
    serve_hex_lines 45 46 >/tmp/sent.hex
    tally-peer tcp 127.0.0.1:9002 --udp 127.0.0.1:9001 0+ =200 "0+45 45 45 45 45 45 45 45 45 45 45$nl" =20 \
        "%46 46 46 46 46 46 46 46 46 46 46$nl" =200 >/tmp/peer.out 2>&1
    peered=$?
    wait "$flooder"
    flooded=$?
    # The order is the claim here, not the time: the UDP line's report is
    # waited for, then a moment for a late one after it. A failure says
    # what the kernel dropped, and where tally-serve and the device wait.
    serve_lit_within 1000 "$(tail -n 1 /tmp/sent.hex)"
    sleep 0.2
    sed -n "$((mark + 1)),\$p" /tmp/main.out >/tmp/got
    if [ "$peered" -eq 0 ] && [ "$flooded" -eq 0 ] && serve_in_order /tmp/sent.hex /tmp/got; then
        ok "$backend: tally-serve: under a flood, a TCP line and a UDP line 20 ms later: the UDP line stays lit"
    else
        not_ok "$backend: tally-serve: a TCP line and a later UDP line under a flood: tally-peer's status $peered" \
            "('$(cat /tmp/peer.out)'), the flood's $flooded ('$(cat /tmp/flood.out)'); the kernel's drops before:" \
            "$drops_before, after: $(kernel_drops); tally-serve said '$(sed -n "$((said + 1)),\$p" /tmp/serve.err | tr '\n' ';')';" \
            "waited $took s for the UDP line; $(process_state tally-serve "$serve_pid"), $(process_state tally-device "$(cat /tmp/main.pid)");" \
            "the device received:"
        sed 's/^/  | /' /tmp/got
    fi
}

# serve_stalled_stderr_case: standard error a full pipe whose reader never
# reads, and a refused peer flooding: a good line still arrives within a
# second, and SIGTERM ends tally-serve with status 0 within a second.
serve_stalled_stderr_case() {
    rm -f /tmp/err.fifo
    mkfifo /tmp/err.fifo
    # shellcheck disable=SC2217 # it holds the read end open, and never reads
    sleep 600 </tmp/err.fifo &
    stalled=$!
    cat /dev/zero >/tmp/err.fifo &
    filler=$!
    "$SERVE" --udp 127.0.0.1:9001 --tcp 127.0.0.1:9002 --allow 127.0.0.1 </dev/null >/tmp/serve.out 2>/tmp/err.fifo &
    serve_pid=$!
    if ! serve_listening 9001 9002; then
        not_ok "$backend: tally-serve listens, standard error stalled"
        kill -KILL "$serve_pid" "$filler" "$stalled"
        return
    fi
    tally-peer udp 127.0.0.1:9001 --from 127.0.0.2 --for 3000 "47 47 47 47 47 47 47 47 47 47 47$nl" >/tmp/flood.out 2>&1 &
    flooder=$!
    sleep 0.5
    mark=$(lines /tmp/main.out)
    tally-peer tcp 127.0.0.1:9002 "0+48 48 48 48 48 48 48 48 48 48 48$nl" >/tmp/peer.out 2>&1
    peered=$?
    serve_lit_within 100 "$(serve_hex_lines 48)"
    lit=$?
    arrived=$took
    stopping=$(uptime_cs)
    serve_end TERM
    took=$(seconds_since "$stopping")
    in_time=no
    [ $(($(uptime_cs) - stopping)) -le 100 ] && in_time=yes
    kill "$flooder" "$filler" "$stalled" 2>/dev/null
    wait "$flooder" "$filler" "$stalled" 2>/dev/null
    sed -n "$((mark + 1)),\$p" /tmp/main.out >/tmp/got
    if [ "$peered" -eq 0 ] && [ "$lit" -eq 0 ] && [ "$served" -eq 0 ] && [ "$in_time" = yes ] &&
        serve_hex_lines 48 | cmp -s - /tmp/got; then
        ok "$backend: tally-serve: standard error stalled and a refused peer flooding: a good line lit after" \
            "$arrived s, SIGTERM's status 0 after $took s"
    else
        not_ok "$backend: tally-serve: standard error stalled, a refused flood: tally-peer's status $peered" \
            "('$(cat /tmp/peer.out)'), the line lit: $([ "$lit" -eq 0 ] && echo yes || echo no) after $arrived s;" \
            "SIGTERM's status $served after $took s; the device received:"
        sed 's/^/  | /' /tmp/got
    fi
}

# Under load, by the bytes the slow device received: floods, the newest
# of two sources, and a standard error that takes nothing.
serve_load_cases() {
    nl='
'
    "$SERVE" --udp 127.0.0.1:9001 --udp 127.0.0.1:9003 --tcp 127.0.0.1:9002 </dev/null >/tmp/serve.out 2>/tmp/serve.err &
    serve_pid=$!
    if ! serve_listening 9001 9002 9003; then
        not_ok "$backend: tally-serve listens on two UDP ports and TCP: stderr '$(cat /tmp/serve.err)'"
        kill -KILL "$serve_pid"
        return
    fi
    serve_flood_case
    serve_newest_case
    serve_end TERM
    [ "$served" -eq 0 ] || not_ok "$backend: tally-serve under load ends on SIGTERM: status $served, stderr '$(cat /tmp/serve.err)'"
    serve_stalled_stderr_case
}

# --dark-after: all zeros once the input has been silent that long.
serve_dark_case() {
    mark=$(lines /tmp/main.out)
    serve_start --dark-after 1
    echo "40 40 40 40 40 40 40 40 40 40 40" >&3
    reports_since /tmp/main.out "$mark" 2 >/tmp/got
    serve_end eof
    if serve_hex_lines 40 0 | cmp -s - /tmp/got && [ "$served" -eq 0 ]; then
        ok "$backend: tally-serve: --dark-after 1: all zeros after a silent second"
    else
        not_ok "$backend: tally-serve: --dark-after: status $served, stderr '$(cat /tmp/serve.err)'; the device received:"
        sed 's/^/  | /' /tmp/got
    fi
}

# serve_verified WHAT: systemd-analyze verify finds nothing to say of the
# units as installed, with the drop-ins in place: WHAT names the case. The
# root has no man to look their Documentation= up with; the package's
# checks lint the page itself.
serve_verified() {
    if systemd-analyze verify --man=no tally-serve.socket tally-serve.service >/tmp/verify.out 2>&1 &&
        [ ! -s /tmp/verify.out ]; then
        ok "$backend: systemd-analyze verify passes tally-serve's units, $1"
    else
        not_ok "$backend: systemd-analyze verify, tally-serve's units $1:"
        sed 's/^/  | /' /tmp/verify.out
    fi
}

# tally-serve's units as the package installs them: the socket started,
# a datagram and a connection to its address start the service, which runs
# as its dynamic user in plugdev, and each state reaches the device;
# stopped again, the device is free for the runs that follow.
serve_units_case() {
    mark=$(lines /tmp/main.out)
    echo "  $backend: systemctl starts tally-serve.socket"
    if ! systemctl start tally-serve.socket; then
        not_ok "$backend: tally-serve.socket starts: $(journalctl -u tally-serve.socket --no-pager | tail -n 5 | tr '\n' ';')"
        return
    fi
    # The connection comes once the datagram's state is lit: the two
    # together in one round would rightly light the newer alone.
    tally-peer udp 127.0.0.1:5840 "41 41 41 41 41 41 41 41 41 41 41" &&
        wait_until 20 serve_last_is "$(serve_hex_lines 41)" &&
        tally-peer tcp 127.0.0.1:5840 "0+42 42 42 42 42 42 42 42 42 42 42
"
    peered=$?
    reports_since /tmp/main.out "$mark" 2 >/tmp/got
    pid=$(systemctl show -p MainPID --value tally-serve.service)
    uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
    plugdev=$(getent group plugdev | cut -d: -f3)
    in_plugdev=no
    for gid in $(awk '/^Groups:/ { $1 = ""; print }' "/proc/$pid/status" 2>/dev/null); do
        [ "$gid" != "$plugdev" ] || in_plugdev=yes
    done
    # A dynamic user's id is one of systemd's range for them, and the
    # root's passwd has no name for it (nss-systemd gives one where it is
    # installed, which this root is not).
    if [ "$peered" -eq 0 ] && serve_hex_lines 41 42 | cmp -s - /tmp/got && [ "${uid:-0}" -ge 61184 ] &&
        [ "$uid" -le 65519 ] && ! grep -q "^[^:]*:[^:]*:$uid:" /etc/passwd && [ "$in_plugdev" = yes ]; then
        ok "$backend: tally-serve.socket started, a datagram and a connection reach the device through the service, run as its dynamic user ($uid) in plugdev"
    else
        not_ok "$backend: tally-serve's units: tally-peer's status $peered; the service's process $pid as user $uid, in plugdev: $in_plugdev; the device received '$(cat /tmp/got)'"
        journalctl -u tally-serve.service -u tally-serve.socket --no-pager | tail -n 15 | sed 's/^/  | /'
    fi
    # What the service tells systemd, as systemctl status shows it: the
    # device, the last state and where it came from, the sockets. It is
    # told once a second at most.
    if wait_until 5 sh -c 'systemctl status tally-serve.service --no-pager >/tmp/status.out 2>&1;
            grep -q "Status: \"tally device held; last state 42 42 42 42 42 42 42 42 42 42 42 from tcp 127\.0\.0\.1:[0-9]*; 2 listeners, [01] connections\?\"" /tmp/status.out'; then
        ok "$backend: systemctl status tally-serve shows its status line: $(grep 'Status:' /tmp/status.out | sed 's/^ *//')"
    else
        not_ok "$backend: systemctl status tally-serve, no status line as told:"
        sed 's/^/  | /' /tmp/status.out
    fi
    # The journal names the program once a line, and holds the line that
    # says the device was there from the start.
    journalctl -u tally-serve.service -o cat --no-pager >/tmp/journal.out 2>&1
    if grep -qx 'tally device found' /tmp/journal.out && ! grep -q '^tally-serve: ' /tmp/journal.out &&
        journalctl -u tally-serve.service --no-pager | grep -q 'tally-serve\[[0-9]*\]: tally device found$'; then
        ok "$backend: the journal says the device was found at the start, the program named once"
    else
        not_ok "$backend: tally-serve's journal:"
        journalctl -u tally-serve.service --no-pager | tail -n 10 | sed 's/^/  | /'
    fi
    serve_watchdog_case
    echo "  $backend: systemctl stops tally-serve.socket and tally-serve.service"
    systemctl stop tally-serve.socket tally-serve.service
}

# A service that hangs (its process stopped) is restarted by the watchdog,
# and states reach the device again. The drop-in cuts the watchdog's time
# and the wait for the abort signal (a stopped process takes it only once
# killed) from the unit's 20 s and systemd's 90 s; it is in place before
# the start, which gives the process its watchdog time.
serve_watchdog_case() {
    serve_dropin=/run/systemd/system/tally-serve.service.d/watchdog.conf
    mkdir -p "${serve_dropin%/*}"
    printf '%s\n' '[Service]' 'WatchdogSec=4s' 'TimeoutAbortSec=2s' >"$serve_dropin"
    echo "  $backend: systemd reloads, tally-serve.service restarts with a 4 s watchdog"
    systemctl daemon-reload
    systemctl restart tally-serve.service
    mark=$(lines /tmp/main.out)
    tally-peer udp 127.0.0.1:5840 "49 49 49 49 49 49 49 49 49 49 49"
    wait_until 20 serve_last_is "$(serve_hex_lines 49)"
    hung=$(systemctl show -p MainPID --value tally-serve.service)
    restarts=$(systemctl show -p NRestarts --value tally-serve.service)
    started=$(uptime_cs)
    kill -STOP "$hung"
    restarted() {
        now=$(systemctl show -p MainPID --value tally-serve.service)
        [ "$(systemctl show -p NRestarts --value tally-serve.service)" -gt "$restarts" ] &&
            [ "$now" != 0 ] && [ "$now" != "$hung" ]
    }
    wait_until 30 restarted
    back=$?
    took=$(seconds_since "$started")
    tally-peer udp 127.0.0.1:5840 "50 50 50 50 50 50 50 50 50 50 50"
    wait_until 20 serve_last_is "$(serve_hex_lines 50)"
    sed -n "$((mark + 1)),\$p" /tmp/main.out >/tmp/got
    if [ "$back" -eq 0 ] && serve_hex_lines 49 50 | cmp -s - /tmp/got &&
        journalctl -u tally-serve.service --no-pager | grep -q 'Watchdog timeout'; then
        ok "$backend: tally-serve stopped dead: the watchdog restarts it after $took s, and states reach the device again"
    else
        not_ok "$backend: tally-serve stopped dead: restarted: $([ "$back" -eq 0 ] && echo yes || echo no) after $took s" \
            "(process $hung, now $(systemctl show -p MainPID --value tally-serve.service)); the device received:"
        sed 's/^/  | /' /tmp/got
        journalctl -u tally-serve.service --no-pager | tail -n 15 | sed 's/^/  | /'
    fi
    kill -KILL "$hung" 2>/dev/null
    rm -f "$serve_dropin"
    systemctl daemon-reload
}

# --- two controllers --------------------------------------------------------
# A second gadget on the second controller: each takes the controller's
# name as its serial number (dummy_udc.0, dummy_udc.1), and tally-check
# shows them so.

# serve_quiet FILE MARK: FILE got nothing past line MARK, half a second
# after the last write that went elsewhere (a write takes a millisecond).
serve_quiet() { sleep 0.5; [ "$(lines "$1")" -eq "$2" ]; }

# serve_serial_cases: with the main device and a second one attached.
serve_serial_cases() {
    if ! grep -qF 'serial "dummy_udc.0"' /tmp/check-root.out; then
        # This build's C library converts no USB strings (a static build):
        # its devices have no serial number to choose them by, and are
        # known by their ports, which the case without one proves.
        ok "$backend: tally-serve: --serial # skip: this build reads no serial numbers"
        return
    fi
    start_device second dummy_udc.1 16d0 080e --pace 1 || { not_ok "$backend: a second device starts"; return; }
    "$CHECK" >/tmp/check.out 2>&1
    grep -qF 'serial "dummy_udc.1"' /tmp/check.out ||
        not_ok "$backend: tally-check shows the second device's serial number as --serial takes it: '$(cat /tmp/check.out)'"

    # --serial of the second: every state there, none to the first.
    mark=$(lines /tmp/main.out)
    serve_start --serial dummy_udc.1
    serve_hex_lines 60 61 >/tmp/want
    echo "60 60 60 60 60 60 60 60 60 60 60" >&3
    wait_until 10 has_lines /tmp/second.out 1
    echo "61 61 61 61 61 61 61 61 61 61 61" >&3
    wait_until 10 has_lines /tmp/second.out 2
    serve_end TERM
    if cmp -s /tmp/want /tmp/second.out && serve_quiet /tmp/main.out "$mark" && [ "$served" -eq 0 ]; then
        ok "$backend: tally-serve --serial of the second of two devices: each state there, nothing to the first"
    else
        not_ok "$backend: tally-serve --serial: status $served, stderr '$(cat /tmp/serve.err)'; the second received" \
            "'$(tr '\n' ';' </tmp/second.out)', the first '$(sed -n "$((mark + 1)),\$p" /tmp/main.out | tr '\n' ';')'"
    fi

    # Without it, the first listed is held: unplugged, the other gets
    # nothing while it is gone; plugged back in, it gets the last state.
    mark=$(lines /tmp/main.out)
    other_mark=$(lines /tmp/second.out)
    serve_start
    echo "62 62 62 62 62 62 62 62 62 62 62" >&3
    wait_until 10 sh -c "[ \$(cat /tmp/main.out /tmp/second.out | wc -l) -ge $((mark + other_mark + 1)) ]"
    if [ "$(lines /tmp/main.out)" -gt "$mark" ]; then
        held=main held_udc=dummy_udc.0 other=second
    else
        held=second held_udc=dummy_udc.1 other=main
    fi
    other_mark=$(lines "/tmp/$other.out")
    stop_device "$held"
    wait_until 5 serve_said_gone 1
    echo "63 63 63 63 63 63 63 63 63 63 63" >&3
    if serve_quiet "/tmp/$other.out" "$other_mark" && sleep 0.5 && serve_quiet "/tmp/$other.out" "$other_mark"; then
        ok "$backend: tally-serve holds the first of two devices: while it is unplugged, nothing goes to the other"
    else
        not_ok "$backend: tally-serve: the held device unplugged: the other received '$(sed -n "$((other_mark + 1)),\$p" "/tmp/$other.out" | tr '\n' ';')'"
    fi
    start_device "$held" "$held_udc" 16d0 080e --pace 1 || { not_ok "$backend: the held device comes back"; serve_end KILL; return; }
    if serve_back_alone 63; then
        ok "$backend: tally-serve: the held device plugged back in gets the last state ($took s), the other nothing"
    else
        not_ok "$backend: tally-serve: the held device back: $(serve_back_said)"
    fi
    serve_end TERM

    # Two instances, one a serial number, each fed its own states.
    mark=$(lines /tmp/main.out)
    other_mark=$(lines /tmp/second.out)
    "$SERVE" --udp 127.0.0.1:9011 --serial dummy_udc.0 </dev/null >/tmp/serve0.out 2>/tmp/serve0.err &
    first_pid=$!
    "$SERVE" --udp 127.0.0.1:9012 --serial dummy_udc.1 </dev/null >/tmp/serve1.out 2>/tmp/serve1.err &
    second_pid=$!
    fed=yes
    if serve_listening 9011 9012; then
        for v in 64 65 66 67 68 69; do
            port=9011 file=/tmp/main.out
            [ $((v % 2)) -eq 0 ] || port=9012 file=/tmp/second.out
            tally-peer udp "127.0.0.1:$port" "$v $v $v $v $v $v $v $v $v $v $v" &&
                wait_until 10 serve_file_last_is "$file" "$(serve_hex_lines "$v")" || fed="no, at $v"
        done
    else
        fed="no listener"
    fi
    kill -TERM "$first_pid" "$second_pid"
    wait "$first_pid"
    first_status=$?
    wait "$second_pid"
    second_status=$?
    sed -n "$((mark + 1)),\$p" /tmp/main.out >/tmp/got0
    sed -n "$((other_mark + 1)),\$p" /tmp/second.out >/tmp/got1
    if [ "$fed" = yes ] && serve_hex_lines 64 66 68 | cmp -s - /tmp/got0 && serve_hex_lines 65 67 69 | cmp -s - /tmp/got1 &&
        [ "$first_status" -eq 0 ] && [ "$second_status" -eq 0 ]; then
        ok "$backend: two tally-serve instances, one --serial each: each device gets its own states, in order"
    else
        not_ok "$backend: two instances: fed $fed, statuses $first_status and $second_status, said" \
            "'$(cat /tmp/serve0.err /tmp/serve1.err)'; the first received '$(tr '\n' ';' </tmp/got0)'," \
            "the second '$(tr '\n' ';' </tmp/got1)'"
    fi
    stop_device second
}

serve_file_last_is() { [ "$(tail -n 1 "$1")" = "$2" ]; }

# serve_no_serial_cases: devices with no serial number are known by their
# ports: the held one, plugged back into its port, is taken back, and
# --port chooses one as tally-check shows it. The main device is stopped
# for them, and started again after.
serve_no_serial_cases() {
    stop_device main
    if ! start_device plain0 dummy_udc.0 16d0 080e --pace 1 --no-serial ||
        ! start_device plain1 dummy_udc.1 16d0 080e --pace 1 --no-serial; then
        not_ok "$backend: two devices without serial numbers start"
        stop_device plain0
        start_device main dummy_udc.0 16d0 080e --pace 1
        return
    fi
    # The second controller's gadget is the one device on the bus of its
    # host side: the kernel names it by its port, BUS-1.
    second_port=
    for d in /sys/devices/platform/dummy_hcd.1/usb*/[0-9]*-[0-9]*; do
        case ${d##*/} in *:*) ;; *) second_port=${d##*/} ;; esac
    done
    "$CHECK" >/tmp/check.out 2>&1
    if [ -n "$second_port" ] && grep -qF "serial (none given), port $second_port, interface" /tmp/check.out &&
        [ "$(grep -c 'serial (none given), port ' /tmp/check.out)" -eq 2 ]; then
        ok "$backend: tally-check shows the port of each device without a serial number, as --port takes it ($second_port)"
    else
        not_ok "$backend: tally-check, two devices without serial numbers, the second at port '$second_port': '$(cat /tmp/check.out)'"
    fi

    mark=$(lines /tmp/plain1.out)
    serve_start --port "$second_port"
    echo "70 70 70 70 70 70 70 70 70 70 70" >&3
    wait_until 10 has_lines /tmp/plain1.out $((mark + 1))
    serve_end TERM
    if serve_hex_lines 70 | cmp -s - /tmp/plain1.out && [ ! -s /tmp/plain0.out ]; then
        ok "$backend: tally-serve --port $second_port: the state goes to the device at that port alone"
    else
        not_ok "$backend: tally-serve --port: stderr '$(cat /tmp/serve.err)'; the device there received" \
            "'$(tr '\n' ';' </tmp/plain1.out)', the other '$(tr '\n' ';' </tmp/plain0.out)'"
    fi

    # Held the first listed; replugged into the same port, it is taken
    # back, and the other gets nothing meanwhile.
    serve_start
    echo "71 71 71 71 71 71 71 71 71 71 71" >&3
    wait_until 10 sh -c '[ $(cat /tmp/plain0.out /tmp/plain1.out | wc -l) -ge 2 ]'
    if [ -s /tmp/plain0.out ]; then
        held=plain0 held_udc=dummy_udc.0 other=plain1
    else
        held=plain1 held_udc=dummy_udc.1 other=plain0
    fi
    other_mark=$(lines "/tmp/$other.out")
    stop_device "$held"
    wait_until 5 serve_said_gone 1
    start_device "$held" "$held_udc" 16d0 080e --pace 1 --no-serial ||
        { not_ok "$backend: the device without a serial number comes back"; serve_end KILL; return; }
    if serve_back_alone 71; then
        ok "$backend: tally-serve: a device without a serial number, plugged back into its port, is taken back ($took s)"
    else
        not_ok "$backend: tally-serve: no serial number, replugged: $(serve_back_said)"
    fi
    serve_end TERM
    stop_device plain0
    stop_device plain1
    start_device main dummy_udc.0 16d0 080e --pace 1
}

tally_serve_e2e() {
    SERVE=${SEND%/tally-send}/tally-serve
    serve_pipe_cases
    serve_sigterm_case
    serve_dark_case
    serve_net_cases
    serve_tsl_cases
    serve_tsl_dark_case
    serve_load_cases
    serve_unplug_cases
    device_seen=host_sees
    [ "$backend" != libusb ] || device_seen=usb_sees
    serve_serial_cases
    serve_no_serial_cases
    device_seen=
}

# Under Wine: the installed tally-serve, its stdin the caller's (in-wine-fed,
# wine-cases.sh's), and its listeners through Winsock: a datagram, and two
# connections at once.
tally_serve_wine() {
    SERVE=/bin/tally-serve-wine
    cat >"$SERVE" <<'SCRIPT'
#!/bin/sh
exec in-wine-fed WINEDLLOVERRIDES=cfgmgr32=n,b /usr/lib/wine/wine64 'C:\Program Files\tally-send\tally-serve.exe' "$@"
SCRIPT
    chmod +x "$SERVE"
    serve_pipe_cases
    "$SERVE" --udp 127.0.0.1:9001 --tcp 127.0.0.1:9002 </dev/null >/tmp/serve.out 2>/tmp/serve.err &
    serve_pid=$!
    if wait_until 60 sh -c 'netstat -uln | grep -q "127.0.0.1:9001 " && netstat -tln | grep -q "127.0.0.1:9002 "'; then
        serve_net_case "UDP: a state a datagram" 0 "$(serve_hex_lines 30)" \
            udp 127.0.0.1:9001 "30 30 30 30 30 30 30 30 30 30 30"
        serve_net_case "TCP: two clients at once, each line whole" 0 "$(serve_hex_lines 36 35)" \
            tcp 127.0.0.1:9002 "0+35 35 35 35 35 35" "1+36 36 36 36 36 36 36 36 36 36 36
" "?/tmp/main.out+1" "0+ 35 35 35 35 35
" 1- 0-
        # A flood of bad datagrams from one peer: five said in full, then,
        # once the 10 s window ends, the last with the count of the others.
        said=$(lines /tmp/serve.err)
        set --
        while [ $# -lt 20 ]; do set -- "$@" "40 40
"; done
        tally-peer udp 127.0.0.1:9001 "$@" >/tmp/peer.out 2>&1
        wait_until 30 grep -q 'more like it)' /tmp/serve.err
        tr -d '\r' </tmp/serve.err | sed -n "$((said + 1)),\$p" >/tmp/said
        line=$(sed -n 's/^\(tally-serve: udp 127\.0\.0\.1:[0-9]*: 2 values, not 11; nothing sent\)$/\1/p' /tmp/said | head -n 1)
        if [ -n "$line" ] && printf '%s\n%s\n%s\n%s\n%s\n%s (and 14 more like it)\n' "$line" "$line" "$line" "$line" "$line" "$line" |
            cmp -s - /tmp/said; then
            ok "$backend: tally-serve: a flood of bad datagrams, five said and the rest counted"
        else
            not_ok "$backend: tally-serve: a flood of bad datagrams: tally-peer said '$(cat /tmp/peer.out)', tally-serve said '$(cat /tmp/said)'"
        fi
    else
        not_ok "$backend: tally-serve listens on UDP and TCP: stderr '$(cat /tmp/serve.err)'"
    fi
    kill -TERM "$serve_pid"
    wait "$serve_pid"
    serve_tsl_wine_case
    serve_wine_serial_case
}

# Under Wine, two devices: Wine's bus driver takes in the devices present
# when its session starts, so the session ends, the second device comes on
# the second controller, and a new session starts with both. --serial of
# the second: the state goes there alone. (wine-cases.sh's wine_hid_devices
# and $owner.)
serve_wine_serial_case() {
    in-wine /usr/lib/wine/wineserver -k
    start_device second dummy_udc.1 16d0 080e --pace 1 || { not_ok "$backend: a second device starts"; return; }
    [ "$owner" = 0:0 ] || chmod 0666 /dev/hidraw*
    in-wine /usr/lib/wine/wineserver -p && in-wine /usr/lib/wine/wine64 wineboot >/tmp/wineboot2.log 2>&1
    wine_sees_two() { [ "$(wine_hid_devices | grep -c '^hid#vid_16d0&pid_080e')" -ge 2 ]; }
    if ! wait_until 30 wine_sees_two; then
        not_ok "$backend: Wine lists two tally devices in a new session: $(wine_hid_devices | tr '\n' ' ')"
        stop_device second
        return
    fi
    "$CHECK" >/tmp/check.out 2>&1
    tr -d '\r' </tmp/check.out | sed 's/^/  | /'
    mark=$(lines /tmp/main.out)
    printf '73 73 73 73 73 73 73 73 73 73 73\n' | "$SERVE" --serial dummy_udc.1 >/tmp/serve.out 2>/tmp/serve.err
    served=$?
    sleep 0.5
    if [ "$served" -eq 0 ] && serve_hex_lines 73 | cmp -s - /tmp/second.out && [ "$(lines /tmp/main.out)" -eq "$mark" ]; then
        ok "$backend: tally-serve --serial under Wine, two devices: the state goes to the second alone"
    else
        not_ok "$backend: tally-serve --serial under Wine: status $served, stderr '$(tr -d '\r' </tmp/serve.err)';" \
            "the second received '$(tr '\n' ';' </tmp/second.out)', the first '$(sed -n "$((mark + 1)),\$p" /tmp/main.out | tr '\n' ';')'"
    fi
    # The cases after these find the main device alone, in a session of
    # its own.
    in-wine /usr/lib/wine/wineserver -k
    stop_device second
    in-wine /usr/lib/wine/wineserver -p && in-wine /usr/lib/wine/wine64 wineboot >/tmp/wineboot3.log 2>&1
    wine_sees_one() { [ "$(wine_hid_devices | grep -c '^hid#vid_16d0&pid_080e')" -eq 1 ]; }
    wait_until 30 wine_sees_one || not_ok "$backend: Wine lists the main device alone again: $(wine_hid_devices | tr '\n' ' ')"
}

# Two controllers as the README gives them: the template pair, an instance
# a serial number, each socket on its port from a drop-in; a datagram to
# each port lights its own controller alone.
serve_template_units_case() {
    if ! tally-check 2>&1 | grep -qF 'serial "dummy_udc.0"'; then
        # As serve_serial_cases: a static build reads no serial numbers,
        # so its instances cannot name their controllers by them.
        ok "$backend: tally-serve@.socket # skip: this build reads no serial numbers"
        return
    fi
    start_device second dummy_udc.1 16d0 080e --pace 1 || { not_ok "$backend: a second device starts"; return; }
    mark=$(lines /tmp/main.out)
    for pair in dummy_udc.0:5841 dummy_udc.1:5842; do
        unit=$(systemd-escape --template tally-serve@.socket "${pair%:*}")
        mkdir -p "/etc/systemd/system/$unit.d"
        printf '[Socket]\nListenDatagram=127.0.0.1:%s\nListenStream=127.0.0.1:%s\n' "${pair#*:}" "${pair#*:}" |
            tee "/etc/systemd/system/$unit.d/port.conf" >/dev/null
    done
    systemctl daemon-reload
    echo "  $backend: systemctl starts tally-serve@dummy_udc.0.socket and tally-serve@dummy_udc.1.socket"
    started=yes
    systemctl start tally-serve@dummy_udc.0.socket tally-serve@dummy_udc.1.socket || started=no
    tally-peer udp 127.0.0.1:5842 "52 52 52 52 52 52 52 52 52 52 52" &&
        wait_until 20 has_lines /tmp/second.out 1 &&
        tally-peer udp 127.0.0.1:5841 "51 51 51 51 51 51 51 51 51 51 51" &&
        wait_until 20 has_lines /tmp/main.out $((mark + 1))
    peered=$?
    sleep 0.5
    sed -n "$((mark + 1)),\$p" /tmp/main.out >/tmp/got
    if [ "$started" = yes ] && [ "$peered" -eq 0 ] && serve_hex_lines 51 | cmp -s - /tmp/got &&
        serve_hex_lines 52 | cmp -s - /tmp/second.out; then
        ok "$backend: tally-serve@.socket, an instance a serial number, a port each: each datagram lights its own controller"
    else
        not_ok "$backend: the template units: started $started, tally-peer's status $peered; the first received" \
            "'$(tr '\n' ';' </tmp/got)', the second '$(tr '\n' ';' </tmp/second.out)'"
        journalctl -u 'tally-serve@*' --no-pager | tail -n 15 | sed 's/^/  | /'
    fi
    systemctl stop 'tally-serve@*.socket' 'tally-serve@*.service'
    rm -rf /etc/systemd/system/tally-serve@*.socket.d
    systemctl daemon-reload
    stop_device second
}

# serve_readme_block TEXT: the ini block of the installed README that
# holds TEXT, as a user copies it: the README of the package that holds
# tally-serve (tally-send-static's has a folder of its own).
serve_readme_block() {
    awk -v want="$1" '/^```ini$/ { block = ""; inside = 1; next }
        inside && /^```$/ { inside = 0; if (index(block, want)) { printf "%s", block; exit } next }
        inside { block = block $0 "\n" }' "$(dpkg-query -L "$(dpkg-query -S /usr/bin/tally-serve | sed 's/:.*//')" |
            grep '/README.md$' | head -n 1)"
}

# serve_socket_dropin NAME FILTER TEXT: the README's block that holds TEXT,
# through sed's FILTER, as the administrator's drop-in NAME of the socket;
# systemd reads it, and the socket restarts with it, the service stopped.
serve_socket_dropin() {
    serve_conf=/etc/systemd/system/tally-serve.socket.d/$1.conf
    mkdir -p "${serve_conf%/*}"
    serve_readme_block "$3" | sed "$2" >"$serve_conf"
    echo "  $backend: the socket's drop-in $1.conf: $(tr '\n' ' ' <"$serve_conf")"
    systemctl daemon-reload
    systemctl stop tally-serve.service
    systemctl restart tally-serve.socket
}
serve_socket_dropin_gone() {
    rm -f "$serve_conf"
    systemctl daemon-reload
    systemctl stop tally-serve.socket tally-serve.service
}

# The README's drop-in for the socket, as written, its addresses made this
# guest's: the switcher's, 192.0.2.7, is 127.0.0.1, which a peer here sends
# from, and the new address 127.0.0.2. Both listeners move there; a
# datagram from a peer not let in (127.0.0.3) sets nothing and starts no
# service; the switcher's datagram and its line over a connection reach
# the device.
serve_dropin_case() {
    serve_socket_dropin override 's/192\.0\.2\.10/127.0.0.2/g; s/192\.0\.2\.7/127.0.0.1/g' ListenDatagram=
    serve_verified "with the README's drop-in"
    listen=$(systemctl show -p Listen --value tally-serve.socket | tr "\n" " ")
    case $listen in
        *"127.0.0.2:5840 (Datagram)"*"127.0.0.2:5840 (Stream)"* | *"127.0.0.2:5840 (Stream)"*"127.0.0.2:5840 (Datagram)"*)
            moved=yes ;;
        *) moved=no ;;
    esac
    case $listen in *127.0.0.1*) moved=no ;; esac
    mark=$(lines /tmp/main.out)
    tally-peer udp 127.0.0.2:5840 --from 127.0.0.3 "45 45 45 45 45 45 45 45 45 45 45"
    denied=$?
    sleep 1
    started=$(systemctl is-active tally-serve.service)
    tally-peer udp 127.0.0.2:5840 "43 43 43 43 43 43 43 43 43 43 43" &&
        wait_until 20 serve_last_is "$(serve_hex_lines 43)" &&
        tally-peer tcp 127.0.0.2:5840 "0+44 44 44 44 44 44 44 44 44 44 44
"
    peered=$?
    wait_until 20 serve_last_is "$(serve_hex_lines 44)"
    sed -n "$((mark + 1)),\$p" /tmp/main.out >/tmp/got
    if [ "$moved" = yes ] && [ "$denied" -eq 0 ] && [ "$started" = inactive ] && [ "$peered" -eq 0 ] &&
        serve_hex_lines 43 44 | cmp -s - /tmp/got; then
        ok "$backend: the README's drop-in for the socket: it listens on the new address, UDP and TCP ($listen);" \
            "a peer not let in starts nothing and sets nothing; the switcher's datagram and line reach the device"
    else
        not_ok "$backend: the README's drop-in: the socket listens on '$listen'; after the peer not let in" \
            "(tally-peer's status $denied) the service is '$started'; the switcher's tally-peer's status $peered;" \
            "the device received '$(tr '\n' ';' </tmp/got)'"
        journalctl -u tally-serve.socket -u tally-serve.service --no-pager | tail -n 10 | sed 's/^/  | /'
    fi
    serve_socket_dropin_gone
}

# The socket enabled and started as the README has it, and a state sent:
# the service runs for the next install, or the removal, to find.
serve_leave_running() {
    systemctl enable --now tally-serve.socket 2>/dev/null
    tally-peer udp 127.0.0.1:5840 "51 51 51 51 51 51 51 51 51 51 51"
    if wait_until 20 serve_last_is "$(serve_hex_lines 51)"; then
        systemctl show -p MainPID --value tally-serve.service >/tmp/serve.pid
        dpkg-query -S /usr/bin/tally-serve | sed 's/:.*//' >/tmp/serve.package
        echo "  $backend: tally-serve.socket enabled, tally-serve runs as process $(cat /tmp/serve.pid)"
    else
        not_ok "$backend: tally-serve.socket enabled and started, a datagram: the device received '$(tail -n 1 /tmp/main.out)'"
    fi
}

# serve_runs_new: the service runs, another process than the one before
# the install, from /usr/bin/tally-serve as it is now, not the file it
# replaced (the kernel's link then ends " (deleted)").
serve_runs_new() {
    now=$(systemctl show -p MainPID --value tally-serve.service)
    exe=$(readlink "/proc/$now/exe" 2>/dev/null)
    [ "$now" != 0 ] && [ "$now" != "$(cat /tmp/serve.pid)" ] && [ "$exe" = /usr/bin/tally-serve ]
}

# After an install over a package whose service ran: the service runs the
# new tally-serve, and a state reaches the device through it; then the
# socket is disabled and stopped, which frees the device for the cases
# that follow.
tally_serve_seat_installed() {
    [ -s /tmp/serve.pid ] || return 0
    if [ "$(dpkg-query -S /usr/bin/tally-serve | sed 's/:.*//')" != "$(cat /tmp/serve.package)" ]; then
        # Another package in its place: the one removed stopped its units,
        # and a first install starts none.
        if serve_gone; then
            ok "$backend: installed in place of $(cat /tmp/serve.package), whose tally-serve ran: it was stopped, and nothing listens"
        else
            not_ok "$backend: installed in place of $(cat /tmp/serve.package): processes $(serve_processes | tr '\n' ' ') run"
        fi
    elif wait_until 20 serve_runs_new; then
        tally-peer udp 127.0.0.1:5840 "52 52 52 52 52 52 52 52 52 52 52"
        if wait_until 20 serve_last_is "$(serve_hex_lines 52)"; then
            ok "$backend: installed over a running tally-serve: the service runs the new one (process $now, was $(cat /tmp/serve.pid)), which sets the lamps"
        else
            not_ok "$backend: installed over a running tally-serve: the new one (process $now) does not set the lamps: '$(tail -n 1 /tmp/main.out)'"
        fi
    else
        not_ok "$backend: installed over a running tally-serve (process $(cat /tmp/serve.pid)): the service's process is '$now', its program '$exe'"
        journalctl -u tally-serve.service --no-pager | tail -n 10 | sed 's/^/  | /'
    fi
    rm -f /tmp/serve.pid
    systemctl disable --now tally-serve.socket 2>/dev/null
    systemctl stop tally-serve.service
}

# serve_gone: no tally-serve process is left, and nothing listens on
# port 5840 (0x16D0), UDP or TCP.
serve_processes() {
    for comm in /proc/[0-9]*/comm; do
        [ "$(cat "$comm" 2>/dev/null)" != tally-serve ] || echo "${comm%/comm}"
    done
}
serve_port_open() { awk '$2 ~ /:16D0$/ { found = 1 } END { exit !found }' /proc/net/udp /proc/net/tcp /proc/net/udp6 /proc/net/tcp6 2>/dev/null; }
serve_gone() { [ -z "$(serve_processes)" ] && ! serve_port_open; }

# Removed, with the service running: no process, no port; the link that
# enables the socket stays until the purge, as an administrator's
# configuration does. An administrator's drop-in goes in now, which the
# purge must leave.
tally_serve_seat_removed() {
    if [ ! -s /tmp/serve.pid ]; then
        not_ok "$backend: removed: the service ran before, to be stopped"
    elif wait_until 10 serve_gone; then
        ok "$backend: removed with tally-serve running: no process is left, and port 5840 is closed"
    else
        not_ok "$backend: removed with tally-serve running: processes $(serve_processes | tr '\n' ' ')," \
            "the socket $(systemctl is-active tally-serve.socket); /proc/net: $(grep -h ':16D0 ' /proc/net/udp /proc/net/tcp | tr '\n' ';')"
    fi
    rm -f /tmp/serve.pid
    [ -L /etc/systemd/system/sockets.target.wants/tally-serve.socket ] ||
        not_ok "$backend: removed: the link that enables tally-serve.socket is not there for the purge to take"
    mkdir -p /etc/systemd/system/tally-serve.service.d
    printf '%s\n' '[Service]' 'Environment=ADMINISTRATOR=1' >/etc/systemd/system/tally-serve.service.d/admin.conf
}

# Purged: no link enables a unit, and deb-systemd-helper keeps no state of
# them; the administrator's drop-in is still there.
tally_serve_seat_purged() {
    left=$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
        -name 'tally-serve*' ! -name '*.d' ! -path '*/tally-serve.service.d/*' 2>/dev/null)
    if [ -z "$left" ] && [ -f /etc/systemd/system/tally-serve.service.d/admin.conf ]; then
        ok "$backend: purged: no link enables a unit, deb-systemd-helper holds nothing of them, and the administrator's drop-in stays"
    else
        not_ok "$backend: purged: left '$(echo "$left" | tr '\n' ' ')'; the administrator's drop-in:" \
            "$(ls /etc/systemd/system/tally-serve.service.d/ 2>&1)"
    fi
    rm -rf /etc/systemd/system/tally-serve.service.d
}

# Under Wine: a 5.0 datagram and a 3.1 stream cut across two writes reach
# the device as one state.
serve_tsl_wine_case() {
    "$SERVE" --tsl50-udp 127.0.0.1:9012 --tsl31-tcp 127.0.0.1:9013 </dev/null >/tmp/serve.out 2>/tmp/serve.err &
    serve_pid=$!
    if ! wait_until 60 sh -c 'netstat -uln | grep -q "127.0.0.1:9012 " && netstat -tln | grep -q "127.0.0.1:9013 "'; then
        not_ok "$backend: tally-serve listens for TSL: stderr '$(cat /tmp/serve.err)'"
        kill -TERM "$serve_pid"
        wait "$serve_pid"
        return
    fi
    mark=$(lines /tmp/main.out)
    frame1=$(tsl31_hex 1 2)
    printf '%s\n' "02 00 00 00 00 00 00 00 00 00 00" "02 01 00 00 00 00 00 00 00 00 00" >/tmp/want
    # The frame in two writes 100 ms apart, split after its fourth byte
    # ("81 02 43 41 "): a stream that TCP cuts mid-frame.
    tally-peer tcp 127.0.0.1:9013 --hex "0+${frame1%"${frame1#????????????}"}" =100 "0+${frame1#????????????}" \
        >/tmp/peer.out 2>&1 &&
        wait_until 20 serve_last_is "02 00 00 00 00 00 00 00 00 00 00" &&
        tally-peer udp 127.0.0.1:9012 --hex "$(tsl50_hex 2 16)" >>/tmp/peer.out 2>&1
    peered=$?
    reports_since /tmp/main.out "$mark" 2 >/tmp/got
    kill -TERM "$serve_pid"
    wait "$serve_pid"
    if [ "$peered" -eq 0 ] && cmp -s /tmp/want /tmp/got; then
        ok "$backend: tally-serve: a TSL 3.1 stream and a 5.0 datagram through Winsock"
    else
        not_ok "$backend: tally-serve: TSL under Wine: tally-peer's status $peered ('$(cat /tmp/peer.out)'), stderr '$(cat /tmp/serve.err)'; the device received:"
        sed 's/^/  | /' /tmp/got
    fi
}

# The TSL socket unit as the package installs it: started alone, a 5.0
# datagram to its port starts the service, which takes the socket as a TSL
# one by its name, and the state reaches the device; the lines' socket
# stays down, since neither unit pulls in the other.
serve_tsl_units_case() {
    mark=$(lines /tmp/main.out)
    systemctl stop tally-serve.socket tally-serve.service
    echo "  $backend: systemctl starts tally-serve-tsl.socket"
    if ! systemctl start tally-serve-tsl.socket; then
        not_ok "$backend: tally-serve-tsl.socket starts: $(journalctl -u tally-serve-tsl.socket --no-pager | tail -n 5 | tr '\n' ';')"
        return
    fi
    want="00 00 02 00 00 00 00 00 00 00 00"
    tally-peer udp 127.0.0.1:8900 --hex "$(tsl50_hex 3 2)" >/tmp/peer.out 2>&1 &&
        wait_until 20 serve_last_is "$want"
    peered=$?
    if [ "$peered" -eq 0 ]; then
        ok "$backend: tally-serve-tsl.socket started, a TSL 5.0 datagram reaches the device through the service"
        lines_socket=$(systemctl is-active tally-serve.socket)
        if [ "$lines_socket" = inactive ]; then
            ok "$backend: the service started by tally-serve-tsl.socket alone leaves tally-serve.socket down"
        else
            not_ok "$backend: the service started by tally-serve-tsl.socket: tally-serve.socket is '$lines_socket'"
        fi
    else
        not_ok "$backend: tally-serve-tsl.socket: tally-peer said '$(cat /tmp/peer.out)'; the device received '$(sed -n "$((mark + 1)),\$p" /tmp/main.out | tr '\n' ';')'"
        journalctl -u tally-serve.service -u tally-serve-tsl.socket --no-pager | tail -n 15 | sed 's/^/  | /'
    fi
    echo "  $backend: systemctl stops the sockets and tally-serve.service"
    systemctl stop tally-serve-tsl.socket tally-serve.socket tally-serve.service
}

tally_serve_seat() {
    serve_verified "as installed"
    serve_units_case
    serve_tsl_units_case
    serve_template_units_case
    serve_dropin_case
    serve_leave_running
}
tally_serve_seat_running() { serve_leave_running; }

# --- TSL UMD ---------------------------------------------------------------
# Packets as tally-peer --hex sends them, built from the protocol's
# layout: 3.1's frame is 0x80 + address, the control byte (tally 1 is bit
# 0, tally 2 bit 1) and 16 characters; 5.0's packet is PBC (the bytes after
# it), VER 0, FLAGS, SCREEN, then each message's INDEX, CONTROL (left tally
# in bits 4-5, right in 0-1: 1 red, 2 green) and LENGTH, 16-bit fields
# little-endian; over TCP after DLE/STX (fe 02), each fe doubled.

# tsl31_hex ADDRESS CONTROL
tsl31_hex() { printf '%02x %02x 43 41 4d 20 20 20 20 20 20 20 20 20 20 20 20 20' $((0x80 + $1)) "$2"; }
# tsl50_hex INDEX CONTROL: one message, no text.
tsl50_hex() {
    printf '0a 00 00 00 00 00 %02x %02x %02x %02x 00 00' $(($1 % 256)) $(($1 / 256)) $(($2 % 256)) $(($2 / 256))
}
# tsl50_wrapped_hex INDEX CONTROL
tsl50_wrapped_hex() { printf 'fe 02 %s' "$(tsl50_hex "$@" | sed 's/fe/fe fe/g')"; }

# One tally-serve with a TSL listener of each version and transport beside
# a line listener, slot 4 following 5.0's index 254: TSL messages change
# their slots, a line sets all, a hub's refresh of an unchanged tally sends
# nothing, a 3.1 frame cut across two writes and a wrapped 5.0 packet with
# its fe doubled arrive, and a 3.1 frame without its address bit closes
# its connection with one line. Then the device is replugged, and the
# state they made together is sent again.
serve_tsl_cases() {
    ip link set lo up
    "$SERVE" --tsl31-udp 127.0.0.1:9011 --tsl50-udp 127.0.0.1:9012 --tsl31-tcp 127.0.0.1:9013 \
        --tsl50-tcp 127.0.0.1:9014 --udp 127.0.0.1:9001 --tsl-slot 4=254 </dev/null >/tmp/serve.out 2>/tmp/serve.err &
    serve_pid=$!
    if ! serve_listening 9011 9012 9013 9014 9001; then
        not_ok "$backend: tally-serve listens for TSL: stderr '$(cat /tmp/serve.err)'"
        kill -KILL "$serve_pid"
        return
    fi
    mark=$(lines /tmp/main.out)
    frame3=$(tsl31_hex 3 1)
    merged="05 05 01 02 05 05 05 05 05 05 05"
    printf '%s\n' "02 00 00 00 00 00 00 00 00 00 00" "02 01 00 00 00 00 00 00 00 00 00" \
        "05 05 05 05 05 05 05 05 05 05 05" "05 05 01 05 05 05 05 05 05 05 05" "$merged" >/tmp/want
    {
        tally-peer udp 127.0.0.1:9011 --hex "$(tsl31_hex 1 2)" &&
            wait_until 10 serve_last_is "02 00 00 00 00 00 00 00 00 00 00" &&
            tally-peer udp 127.0.0.1:9012 --hex "$(tsl50_hex 2 16)" &&
            wait_until 10 serve_last_is "02 01 00 00 00 00 00 00 00 00 00" &&
            tally-peer udp 127.0.0.1:9001 "5 5 5 5 5 5 5 5 5 5 5" &&
            wait_until 10 serve_last_is "05 05 05 05 05 05 05 05 05 05 05" &&
            tally-peer udp 127.0.0.1:9012 --hex "$(tsl50_hex 2 16)" &&
            tally-peer tcp 127.0.0.1:9013 --hex "0+${frame3%"${frame3#???????????????}"}" =100 \
                "0+${frame3#???????????????}" &&
            wait_until 10 serve_last_is "05 05 01 05 05 05 05 05 05 05 05" &&
            tally-peer tcp 127.0.0.1:9014 --hex "0+$(tsl50_wrapped_hex 254 2)" &&
            wait_until 10 serve_last_is "$merged" &&
            tally-peer tcp 127.0.0.1:9013 --hex "0+04 01 43 41 4d 20 20 20 20 20 20 20 20 20 20 20 20 20" 0!
    } >/tmp/peer.out 2>&1
    peered=$?
    sleep 0.2
    sed -n "$((mark + 1)),\$p" /tmp/main.out >/tmp/got
    if [ "$peered" -eq 0 ] && cmp -s /tmp/want /tmp/got && [ "$(lines /tmp/serve.err)" -eq 1 ] &&
        grep -q '^tally-serve: tsl 3\.1 tcp 127\.0\.0\.1:[0-9]*: a frame whose first byte lacks bit 7; connection closed$' /tmp/serve.err; then
        ok "$backend: tally-serve: TSL 3.1 and 5.0 over UDP and TCP and a line make one state; a refresh sends nothing; a frame without its address bit closes its connection"
    else
        not_ok "$backend: tally-serve: TSL: tally-peer's status $peered ('$(cat /tmp/peer.out)'), said '$(cat /tmp/serve.err)'; the device received:"
        sed 's/^/  | /' /tmp/got
    fi
    device_seen=host_sees
    [ "$backend" != libusb ] || device_seen=usb_sees
    stop_device main
    echo "$merged" >/tmp/want
    if start_device back1 dummy_udc.0 16d0 080e --pace 1 && serve_within_a_second /tmp/back1.out 1 && sleep 0.2 &&
        cmp -s /tmp/want /tmp/back1.out; then
        ok "$backend: tally-serve: replugged, the state of TSL and a line together again within a second ($took s)"
    else
        not_ok "$backend: tally-serve: TSL, replugged: after $took s the device received '$(cat /tmp/back1.out)', stderr '$(cat /tmp/serve.err)'"
    fi
    serve_end TERM
    stop_device back1
    device_seen=
    start_device main dummy_udc.0 16d0 080e --pace 1
}

# --dark-after fed by a hub's refreshes, every 200 ms for 2 s, that change
# nothing: no darkness while they come, all zeros a second after they stop,
# and the hub's next refresh lights the lamp again.
serve_tsl_dark_case() {
    "$SERVE" --tsl50-udp 127.0.0.1:9012 --dark-after 1 </dev/null >/tmp/serve.out 2>/tmp/serve.err &
    serve_pid=$!
    serve_listening 9012 || { not_ok "$backend: tally-serve listens for TSL 5.0: stderr '$(cat /tmp/serve.err)'"; kill -KILL "$serve_pid"; return; }
    mark=$(lines /tmp/main.out)
    lit="01 00 00 00 00 00 00 00 00 00 00"
    dark="00 00 00 00 00 00 00 00 00 00 00"
    tally-peer udp 127.0.0.1:9012 --hex --gap 200 --count 10 "$(tsl50_hex 1 16)" >/tmp/peer.out 2>&1
    peered=$?
    sed -n "$((mark + 1)),\$p" /tmp/main.out >/tmp/during
    wait_until 10 serve_last_is "$dark"
    tally-peer udp 127.0.0.1:9012 --hex "$(tsl50_hex 1 16)" >>/tmp/peer.out 2>&1
    reports_since /tmp/main.out "$mark" 3 >/tmp/got
    sleep 0.2
    serve_end TERM
    sed -n "$((mark + 1)),\$p" /tmp/main.out >/tmp/got
    printf '%s\n' "$lit" "$dark" "$lit" >/tmp/want
    if [ "$peered" -eq 0 ] && [ "$(cat /tmp/during)" = "$lit" ] && cmp -s /tmp/want /tmp/got && [ "$served" -eq 0 ]; then
        ok "$backend: tally-serve: --dark-after 1 fed by TSL refreshes, dark once they stop, lit by the next"
    else
        not_ok "$backend: tally-serve: TSL --dark-after: tally-peer's status $peered, during the refreshes '$(tr '\n' ';' </tmp/during)', stderr '$(cat /tmp/serve.err)'; the device received:"
        sed 's/^/  | /' /tmp/got
    fi
}
