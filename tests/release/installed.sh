# shellcheck shell=sh
# Run inside a root where a tally-send package was just installed with apt:
#   sh installed.sh RELEASE_NAME PACKAGE
# The command must work there as it does where it was built: its libraries
# resolve, it prints the usage line on a wrong count, and with no tally
# device it ends with status 1 and says nothing.
release=$1
package=$2
passed=0
failed=0
check() {
    name=$1
    shift
    if out=$("$@" 2>&1); then
        passed=$((passed + 1))
        echo "ok - $release: $name"
    else
        failed=$((failed + 1))
        echo "not ok - $release: $name"
        printf '%s\n' "$out" | sed 's/^/    /'
    fi
}

installed() { dpkg-query -W -f='${db:Status-Status} ${Version}\n' "$package" | grep '^installed '; }
libraries_resolve() { ldd /usr/bin/tally-send && ! ldd /usr/bin/tally-send | grep -q 'not found'; }
usage_on_wrong_count() {
    out=$(tally-send 1 2 3)
    status=$?
    [ "$status" -eq 1 ] && [ "$out" = "I need 11 args, 8 tallys, talent, 2 GPIs" ] ||
        { echo "status $status, printed '$out'"; return 1; }
}
silent_failure_without_device() {
    out=$(tally-send 1 0 0 2 0 0 0 0 255 0 0 2>&1)
    status=$?
    [ "$status" -eq 1 ] && [ -z "$out" ] || { echo "status $status, printed '$out'"; return 1; }
}
files_in_place() {
    for f in /usr/lib/udev/rules.d/70-tally-send.rules /usr/share/man/man1/tally-send.1.gz \
        /usr/share/metainfo/org.example.tally_send.metainfo.xml; do
        [ -f "$f" ] || { echo "missing: $f"; return 1; }
    done
}

check "$package installs with apt" installed
check "its libraries resolve" libraries_resolve
check "a wrong count prints the usage line, status 1" usage_on_wrong_count
check "no device: status 1, nothing printed" silent_failure_without_device
check "rule, manual page and metainfo in place" files_in_place
echo "installed: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
