#!/usr/bin/env bash
# testmenu_cabinet_test.sh MENU KIVIO VELMORA LIBUSB_WIN32 RUNNER...:
# kivio-testmenu.exe on a cabinet, in a folder of its own. Beside a
# libusb0.dll shaped like libusb-win32's (its usb_* calls alone, no board on
# the bus) it starts, finds no board and ends after its polls with status 4;
# in a folder without libusb0.dll it says libusb-win32 is missing. Simulating
# a cabinet there fails plainly: neither folder holds the stand-in. In the
# game's folder, beside the host's velmora.dll, it calls nothing and says why.
set -euo pipefail
menu=$1 kivio=$2 velmora=$3 libusb_win32=$4
shift 4
work=$(mktemp -d "${TMPDIR:-/tmp}/kivio-cabinet.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/libusb-win32" "$work/without-libusb" "$work/game"
for folder in libusb-win32 without-libusb game; do
    cp "$menu" "$kivio" "$work/$folder/"
done
cp "$libusb_win32" "$work/libusb-win32/libusb0.dll"
cp "$libusb_win32" "$work/game/libusb0.dll"
cp "$velmora" "$work/game/"
program=$(basename "$menu")

failed=0
out=""
status=0
run() { # folder args...
    local folder=$1
    shift
    status=0
    # Wine writes text-mode output: strip the carriage returns.
    out=$(cd "$work/$folder" && "$@" 2>&1 </dev/null | tr -d '\r') || status=$?
}
run_menu() { # folder args...
    local folder=$1
    shift
    run "$folder" "${runner[@]}" "$work/$folder/$program" "$@"
}
expect() { # case status lines...
    local case=$1 want=$2 line bad=0
    shift 2
    if [ "$status" -ne "$want" ]; then
        echo "FAIL ($case): exit status $status, not $want"
        bad=1
    fi
    for line in "$@"; do
        if ! grep -qxF -- "$line" <<<"$out"; then
            echo "FAIL ($case): no line '$line'"
            bad=1
        fi
    done
    if [ $bad -ne 0 ]; then
        echo "--- output:"
        echo "$out"
        failed=1
    fi
}
expect_match() { # case pattern
    if ! grep -qE -- "$2" <<<"$out"; then
        echo "FAIL ($1): no line matching '$2'"
        echo "--- output:"
        echo "$out"
        failed=1
    fi
}
runner=("$@")

run_menu libusb-win32 --frames 20
expect "libusb-win32, no board" 4 "the board on the USB bus" "library: kivio.dll" "no board was ever found" \
    "board: none found" "log error zorvane: No supported boards found!"
grep -q '^20 polls in ' <<<"$out" || { echo "FAIL (libusb-win32, no board): not 20 polls"; echo "$out"; failed=1; }
if grep -q '^board: [^n]' <<<"$out"; then
    echo "FAIL (libusb-win32, no board): a board was found"
    failed=1
fi

run_menu without-libusb --frames 5
expect "without libusb0.dll" 4 "no board was ever found" "board: none found" \
    "log error zorvane: Libusb: libusb0.dll could not be loaded (error 126); no board can be reached" \
    "libusb0.dll not found (error 126): libusb-win32 is not installed on this machine; no board can be reached"
grep -q '^5 polls in ' <<<"$out" || { echo "FAIL (without libusb0.dll): not 5 polls"; echo "$out"; failed=1; }

# The program's own folder, as Windows names it: Z:\...\FOLDER\libusb0.dll.
run_menu libusb-win32 --simulate dragon --frames 5
expect "--simulate beside libusb-win32" 1
expect_match "--simulate beside libusb-win32" '^kivio-testmenu: cannot simulate the cabinet: .*\\libusb-win32\\libusb0\.dll has no kivsim_reset: it is not the stand-in libusb0\.dll that simulates the cabinet$'

run_menu without-libusb --simulate p2io --frames 5
expect "--simulate without libusb0.dll" 1
expect_match "--simulate without libusb0.dll" '^kivio-testmenu: cannot simulate the cabinet: .*\\without-libusb\\libusb0\.dll could not be loaded \(error 126\); the simulated cabinet needs the stand-in libusb0\.dll there$'

run_menu game --frames 5
expect "beside the host's velmora.dll" 1
expect_match "beside the host's velmora.dll" '^warning: velmora.dll found at .*\\game\\velmora\.dll: the library would call that input library'
if grep -q 'kiv_io_init' <<<"$out"; then
    echo "FAIL (beside the host's velmora.dll): kiv_io_init was called"
    failed=1
fi

exit $failed
