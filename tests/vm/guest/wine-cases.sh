# shellcheck shell=dash
# End-to-end cases for the Windows build, in the guest: tally-send.exe as the
# MSI installed it, run by this machine's Wine, reaches the virtual tally
# device through the guest kernel's hidraw node and USB stack.
#   wine-cases.sh
# Shares: /shares/usr is this machine's /usr (Debian's merged /usr holds all
# of Wine), /shares/prefix a Wine prefix made for this run, with the MSI
# installed and the test's cfgmgr32.dll beside the exe.
# shellcheck source=tests/vm/guest/guest-lib.sh
. /vm/guest-lib.sh

# A root for Wine built from the shares.
root=/tmp/wine-root
mkdir -p $root/usr $root/dev $root/proc $root/sys $root/tmp $root/etc $root/root $root/wine
for dir in bin lib lib64 sbin; do ln -s usr/$dir $root/$dir; done
mount -o bind /shares/usr $root/usr
mount -o bind /shares/prefix $root/wine
# The installed programs run from a copy in the guest's memory. Wine's
# loader reads a section that it cannot map (one whose place in the file is
# not page-aligned) with a single read, and takes what that read returns:
# from a share without a cache one read returned about 128 KiB, 9p's
# message size, so a larger section came in with its end zero (seen as a
# crash at exit, its pointers to the run's destructors gone).
programs="$root/wine/drive_c/Program Files/tally-send"
mkdir /tmp/programs
cp -a "$programs/." /tmp/programs/
mount -o bind /tmp/programs "$programs"
mount -t devtmpfs dev $root/dev
mount -t proc proc $root/proc
mount -t sysfs sys $root/sys
echo "root:x:0:0:root:/root:/bin/sh" >$root/etc/passwd
echo "root:x:0:" >$root/etc/group
# Wine serves only a prefix that its user owns: it runs as the owner of
# the share, an ordinary user's ids where one made it, with a home and a
# /tmp of its own, and may open the device's node.
owner=$(stat -c %u:%g /shares/prefix)
as_owner=
if [ "$owner" != 0:0 ]; then
    as_owner="/usr/sbin/chroot --userspec=$owner /"
    chmod 1777 $root/tmp
    chown "$owner" $root/root
fi
# cmd loads Wine's gdi32, which reads fontconfig's configuration and
# complains on stderr where there is none, or none with a cache folder: one
# with a cache folder and no fonts, since no font is drawn.
mkdir -p $root/etc/fonts
echo '<?xml version="1.0"?><fontconfig><cachedir>/tmp/fontconfig</cachedir></fontconfig>' >$root/etc/fonts/fonts.conf

# in-wine COMMAND...: COMMAND in Wine's root, with the test's prefix, and
# Wine's loader unrandomised, as tests/wine/wine.sh says why; its stdin is
# /dev/null, and in-wine-fed's the caller's.
cat >/bin/in-wine-fed <<SCRIPT
#!/bin/sh
exec chroot $root $as_owner /usr/bin/setarch -R /usr/bin/env -i HOME=/root PATH=/usr/bin WINEPREFIX=/wine WINEDEBUG=-all "\$@"
SCRIPT
cat >/bin/in-wine <<'SCRIPT'
#!/bin/sh
exec in-wine-fed "$@" </dev/null
SCRIPT
# errors-apart COMMAND...: COMMAND under Wine with Wine's error class on,
# whose lines (TID:err:CHANNEL:..., or err:CHANNEL:... before the process
# has a thread) go to /tmp/wine-errors, apart from what the program itself
# writes to standard error. A start that Wine gives up on ends with status 1
# and, under WINEDEBUG=-all, no word: Wine 8's loader, its shared user data's
# page taken, prints only "err:virtual:virtual_alloc_first_teb wine: failed
# to map the shared user data: c0000018", and only with err on. A failed
# run then says why.
cat >/bin/errors-apart <<'SCRIPT'
#!/bin/sh
"$@" 2>/tmp/wine-errors.all
status=$?
grep -E '^([0-9a-f]+:)?err:' /tmp/wine-errors.all >/tmp/wine-errors
grep -vE '^([0-9a-f]+:)?err:' /tmp/wine-errors.all >&2
exit $status
SCRIPT
# The installed exe, by its path; it takes the test's cfgmgr32.dll from its
# own folder.
cat >/bin/tally-send-wine <<'SCRIPT'
#!/bin/sh
exec errors-apart in-wine WINEDEBUG=err+all WINEDLLOVERRIDES=cfgmgr32=n,b /usr/lib/wine/wine64 'C:\Program Files\tally-send\tally-send.exe' "$@"
SCRIPT
# The installed exe by its name, as a user types it: cmd finds it on the
# PATH that the MSI set.
cat >/bin/tally-send-by-name <<'SCRIPT'
#!/bin/sh
exec errors-apart in-wine WINEDEBUG=err+all WINEDLLOVERRIDES=cfgmgr32=n,b /usr/lib/wine/wine64 cmd /c tally-send "$@"
SCRIPT
chmod +x /bin/in-wine /bin/in-wine-fed /bin/errors-apart /bin/tally-send-wine /bin/tally-send-by-name

# A Windows system always has its loopback, from before its session starts
# (tally-serve.exe uses it within itself); the guest's comes up only when
# asked.
ip link set lo up

backend=win64
SEND=/bin/tally-send-wine
usage_line_crlf

# Wine's bus driver takes in the HID devices present when it starts, so the
# device comes first, then one Wine session for every run.
start_device main dummy_udc.0 16d0 080e || { not_ok "$backend: device starts"; tap_summary wine; exit 1; }
if [ "$owner" != 0:0 ] && ! chmod 0666 /dev/hidraw*; then
    not_ok "$backend: the device's node opens for the prefix's owner $owner"
    tap_summary wine
    exit 1
fi
# Wine's errors from the session's start go to a file, with its services'
# starts and their times. services.exe gives each service, and each device
# host (winedevice.exe) that runs Wine's bus drivers, ServicesPipeTimeout to
# connect and start, and kills one that takes longer: then the whole
# session has no device. The prefix sets that limit (tests/vm/wine-e2e), and
# each run says how near its slowest start came to it.
if ! in-wine /usr/lib/wine/wineserver -p ||
    ! in-wine WINEDEBUG=err+all,+timestamp,+service,+plugplay /usr/lib/wine/wine64 wineboot >/tmp/wineboot.log 2>&1; then
    not_ok "$backend: a Wine session starts"
    grep -E ':err:|failed to start' /tmp/wineboot.log
    tap_summary wine
    exit 1
fi
limit=$(sed -n 's/^"ServicesPipeTimeout"="\([0-9]*\)"\r*$/\1/p' /shares/prefix/system.reg)
# A start runs from its start message (timed from the trace's first field,
# keyed by the thread in the second) to its "returning" line, 0 for done.
# Wine 10's Bluetooth driver, winebth, fails in every guest (1359: there is
# no D-Bus), and no device of this test is its.
awk -v limit="${limit:-10000}" -v backend="$backend" '
    /:trace:service:process_send_start_message / {
        split($1, f, ":"); started[f[2]] = f[1]; n = $0; sub(/.*L"/, "", n); sub(/".*/, "", n); name[f[2]] = n }
    /:trace:service:service_start returning / {
        split($1, f, ":")
        if (!(f[2] in started)) next
        took = f[1] - started[f[2]]; count++
        if (took > slowest) { slowest = took; slow = name[f[2]] }
        if ($NF != 0) failed = failed " " name[f[2]] " (" $NF ")"
        delete started[f[2]] }
    END {
        printf "  %s: Wine started %d services, the slowest (%s) in %.1f s of the %.0f s it gives each%s\n",
            backend, count, slow, slowest, limit / 1000, failed == "" ? "" : "; failed:" failed }' /tmp/wineboot.log

# wine_hid_devices: the HID devices that Wine lists as present, one a line,
# by their interfaces' names (hid#vid_16d0&pid_080e&mi_00#...): each
# interface key under DeviceClasses whose Control key has Linked set, which
# is what SetupDiGetClassDevs(DIGCF_PRESENT), and so hidapi, reads. Wine
# lists two devices of its own (vid_845e) beside any of the guest's.
wine_hid_devices() {
    in-wine /usr/lib/wine/wine64 reg query \
        'HKLM\System\CurrentControlSet\Control\DeviceClasses\{4d1e55b2-f16f-11cf-88cb-001111000030}' /s 2>/dev/null |
        tr -d '\r' | awk '
            /^HKEY_/ { key = ""; if ($0 ~ /\\#\\Control$/) { key = $0; sub(/.*\\##\?#/, "", key); sub(/#\{.*/, "", key) } }
            key != "" && $1 == "Linked" && $3 == "0x1" { print tolower(key) }'
}
looks=0
wine_sees_device() { looks=$((looks + 1)); wine_hid_devices | grep -q '^hid#vid_16d0&pid_080e'; }
wine_lists() { printf 'Wine lists %s' "$(wine_hid_devices | tr '\n' ' ' | sed 's/ $//; s/^$/no HID device/')"; }
# A failed run says Wine's errors and what Wine listed then: whether the
# device was there for tally-send to find at all (guest-lib.sh's
# send_context).
send_context() {
    [ ! -s /tmp/wine-errors ] || printf "; Wine's errors: %s" "$(head -c 800 /tmp/wine-errors | tr '\n' '|')"
    [ "$sent" -ne 1 ] || printf '; %s' "$(wine_lists)"
}
# Wine's bus driver adds the device to Wine's device tree from a thread of
# its device host, and nothing ties that to wineboot's return: so the cases
# wait for the device as Wine lists it, for at most ServicesPipeTimeout, by
# which services.exe would have killed a device host that had not started.
# (Traced with +plugplay on two loaded cores, the interface was enabled
# before wineboot returned in every run; this line says at which look of
# the wait Wine listed it.)
waited=$(uptime_cs)
if wait_until "$((${limit:-10000} / 1000))" wine_sees_device; then
    echo "  $backend: Wine listed the device $(seconds_since "$waited") s after its session's start returned, at look $looks"
else
    not_ok "$backend: Wine lists the device within $((${limit:-10000} / 1000)) s of its session's start: $(wine_lists)"
    grep -E ':err:|failed to start' /tmp/wineboot.log | sed 's/^/  | /'
fi
device_cases 10
CHECK=/bin/tally-check-wine
cat >"$CHECK" <<'SCRIPT'
#!/bin/sh
exec in-wine WINEDLLOVERRIDES=cfgmgr32=n,b /usr/lib/wine/wine64 'C:\Program Files\tally-send\tally-check.exe'
SCRIPT
chmod +x "$CHECK"
expect_check "finds the device through Wine and opens it" 0 root "1 tally device (16D0:080E):" \
    "<- tally-send opens this one" "opens for you" "tally-send can reach its device from this login"
if [ "$checked" -ne 0 ]; then
    echo "  $backend: the device's nodes, the HID devices Wine lists, and Wine's errors since its session began:"
    stat -c '%A %U %G %n' /dev/hidraw* 2>&1 | sed 's/^/  | /'
    wine_hid_devices | sed 's/^/  | /'
    grep -E ':err:|failed to start' /tmp/wineboot.log | sed 's/^/  | /'
fi
SEND=/bin/tally-send-by-name
expect_report "run by name from cmd, through the PATH the MSI set" "0a 14 1e 28 32 3c 46 50 5a 64 6e" \
    10 20 30 40 50 60 70 80 90 100 110
SEND=/bin/tally-send-wine
program_cases wine

# A start that Wine gives up on, before tally-send runs: status 1 and
# nothing from the program, as under WINEDEBUG=-all, and Wine's own line,
# which the run keeps apart.
cp /vm/hold-shared-page.so $root/tmp/
cat >/bin/tally-send-held <<'SCRIPT'
#!/bin/sh
exec errors-apart in-wine WINEDEBUG=err+all LD_PRELOAD=/tmp/hold-shared-page.so /usr/lib/wine/wine64 'C:\Program Files\tally-send\tally-send.exe' "$@"
SCRIPT
chmod +x /bin/tally-send-held
SEND=/bin/tally-send-held
mark=$(lines /tmp/main.out)
send 1 2 3 4 5 6 7 8 9 10 11
SEND=/bin/tally-send-wine
if sent_cleanly 1 && grep -q 'failed to map the shared user data' /tmp/wine-errors; then
    ok "$backend: a start that Wine gives up on: status 1, and Wine's line says why"
else
    not_ok "$backend: a start that Wine gives up on: status $sent, stderr '$(cat /tmp/send.err)', Wine's errors '$(cat /tmp/wine-errors)'"
fi
# shellcheck disable=SC2086
send $sentinel
got=$(reports_since /tmp/main.out "$mark" 1)
if [ "$(echo "$got" | head -n 1)" = "$sentinel_hex" ]; then ok "$backend: that start sent nothing"; else
    not_ok "$backend: that start: the sentinel's status $sent, the device received '$got'"; fi
stop_device main

send $sentinel
if sent_cleanly 1; then ok "$backend: no device: status 1, silent"; else
    not_ok "$backend: no device: status $sent, stdout '$(cat /tmp/send.out)', stderr '$(cat /tmp/send.err)'"; fi

in-wine /usr/lib/wine/wineserver -k
tap_summary wine
