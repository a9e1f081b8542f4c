# shellcheck shell=dash
# End-to-end cases for the Windows build, in the guest: tally-send.exe as it
# ships, run by this machine's Wine, reaches the virtual tally device
# through the guest kernel's hidraw node and USB stack.
#   wine-cases.sh
# Shares: /shares/usr is this machine's /usr (Debian's merged /usr holds all
# of Wine), /shares/bin holds tally-send.exe and the test's cfgmgr32.dll,
# /shares/prefix a Wine prefix made for this run.
# shellcheck source=tests/vm/guest-lib.sh
. /vm/guest-lib.sh

# A root for Wine built from the shares.
root=/tmp/wine-root
mkdir -p $root/usr $root/dev $root/proc $root/sys $root/tmp $root/etc $root/root $root/opt/tally $root/wine
for dir in bin lib lib64 sbin; do ln -s usr/$dir $root/$dir; done
mount -o bind /shares/usr $root/usr
mount -o bind /shares/bin $root/opt/tally
mount -o bind /shares/prefix $root/wine
mount -t devtmpfs dev $root/dev
mount -t proc proc $root/proc
mount -t sysfs sys $root/sys
echo "root:x:0:0:root:/root:/bin/sh" >$root/etc/passwd
echo "root:x:0:" >$root/etc/group

# in-wine COMMAND...: COMMAND in Wine's root, with the test's prefix.
cat >/bin/in-wine <<SCRIPT
#!/bin/sh
exec chroot $root /usr/bin/env -i HOME=/root PATH=/usr/bin WINEPREFIX=/wine WINEDEBUG=-all "\$@" </dev/null
SCRIPT
# The exe takes the test's cfgmgr32.dll from its own folder.
cat >/bin/tally-send-wine <<'SCRIPT'
#!/bin/sh
exec in-wine WINEDLLOVERRIDES=cfgmgr32=n,b /usr/lib/wine/wine64 /opt/tally/tally-send.exe "$@"
SCRIPT
chmod +x /bin/in-wine /bin/tally-send-wine

backend=win64
SEND=/bin/tally-send-wine
usage_line_crlf

# Wine's bus driver takes in the HID devices present when it starts, so the
# device comes first, then one Wine session for every run.
start_device main dummy_udc.0 16d0 080e || { not_ok "$backend: device starts"; summary wine; exit 1; }
if ! in-wine /usr/lib/wine/wineserver -p || ! in-wine /usr/lib/wine/wine64 wineboot >/tmp/wineboot.log 2>&1; then
    not_ok "$backend: a Wine session starts"
    cat /tmp/wineboot.log
    summary wine
    exit 1
fi

device_cases 10
stop_device main

send $sentinel
if sent_cleanly 1; then ok "$backend: no device: status 1, silent"; else
    not_ok "$backend: no device: status $sent, stdout '$(cat /tmp/send.out)', stderr '$(cat /tmp/send.err)'"; fi

in-wine /usr/lib/wine/wineserver -k
summary wine
