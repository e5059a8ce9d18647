#!/usr/bin/env bash
# A capture that kivio.dll made under Wine, read by tshark on the build
# machine: it reads the whole file and shows the board's three endpoints.
# capture_tshark.sh TESTS EMULATOR...: TESTS is dll_host_tests.exe, run
# through the build's emulator command (wine-run and its arguments).
set -euo pipefail
tests=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$@" "$tests" --gtest_filter=DllHost.CaptureHoldsWhatTheBoardSaw >"$work/run.log" 2>&1 || {
    cat "$work/run.log"
    exit 1
}
fields=$(tshark -r dll-session.pcapng -Y usb -T fields -e usb.endpoint_address 2>/dev/null)
endpoints=$(sort -u <<<"$fields" | tr '\n' ' ')
if [ "$endpoints" != "0x02 0x81 0x83 " ]; then
    echo "FAIL: tshark shows the endpoints '$endpoints'"
    exit 1
fi
# The first command out is the P2IO set-up's first pass-through command.
first=$(tshark -r dll-session.pcapng -Y 'usb.endpoint_address == 0x02 && usb.irp_info.direction == 0' \
    -T fields -e usb.capdata 2>/dev/null | head -n 1)
case "$first" in
aa02??23) ;;
*)
    echo "FAIL: the first OUT transfer is '$first'"
    exit 1
    ;;
esac
echo "tshark read $(wc -l <<<"$fields") USB records of kivio.dll's capture"
