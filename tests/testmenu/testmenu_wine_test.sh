#!/usr/bin/env bash
# kivio-testmenu.exe under Wine, loading kivio.dll with LoadLibrary, against
# the simulated cabinet behind the stand-in libusb0.dll: the line mode shows
# the board, the pads, the lamps it lit, the EXTIO frames and an unplug with
# the reconnection.
#
# testmenu_wine_test.sh MENU RUNNER...
set -euo pipefail
menu=$1
shift
runner=("$@")
cd "$(dirname "$menu")"

check() {
    local model=$1 name=$2 lit=$3 extio=$4
    local out
    # Wine writes text-mode output: strip the carriage returns.
    out=$("${runner[@]}" "$menu" --simulate "$model" --cycle-lamps --unplug-after 300 --frames 1000 |
        tr -d '\r')
    local failed=0
    local lines=("library: kivio.dll" "board: $name" "board lost" "board: none found"
        "board: $name reconnected (reconnections 1)" "p3io 0x00000001 -> board lit: $lit (lamp commands"
        "1000 polls in ")
    [ -z "$extio" ] || lines+=("$extio")
    for line in "${lines[@]}"; do
        if ! grep -qF -- "$line" <<<"$out"; then
            echo "FAIL ($model): no line with '$line'"
            failed=1
        fi
    done
    # The player steps on at least two different pads.
    if [ "$(grep -Ec '^pad poll +[0-9]+ 0x0*[1-9a-f][0-9a-f]* active' <<<"$out")" -lt 2 ]; then
        echo "FAIL ($model): fewer than two pads stepped on"
        failed=1
    fi
    if [ $failed -ne 0 ]; then
        echo "--- output:"
        echo "$out"
        exit 1
    fi
}

# Through the P2IO pass-through the EXTIO words reach the EXTIO board; the
# Dragon cabinet's serial EXTIO port is not simulated here.
check p2io P2IO "0 2 3" "extio 0x00004000 -> EXTIO board frame 80 00 40 40 lamps: 14"
check dragon Dragon "0 2" ""
echo PASS
