#!/usr/bin/env bash
# kivio-testmenu.exe under Wine, loading kivio.dll with LoadLibrary, against
# the simulated cabinet behind the stand-in libusb0.dll: the line mode's
# checks as on Linux. testmenu_wine_test.sh MENU CASE RUNNER...:
#
#   pads-MODEL  the pad check (p2io, dragon): every input but one, a panel
#           held, one chattering: the one missing, the two flagged, and the
#           report file with each problem's time
#   lamps   the lamp check on P2IO (SD and HD: the change of table, the
#           override frame) and Dragon (whose serial EXTIO board is not
#           simulated here), answered by the line mode's keys: each lamp
#           named, as the person said, the simulated board's view beside
#   keys    the line mode's keys drive both checks to their end: panels
#           pressed by key, lamps answered, Enter, q; the report written
#   board   the board, the pads and an unplug with the reconnection
set -euo pipefail
menu=$1
case=$2
shift 2
runner=("$@")
cd "$(dirname "$menu")"
work=$(mktemp -d "${TMPDIR:-/tmp}/kivio-wine-menu.XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=0
out=""
status=0
keys=""
run() { # model... options; the keys typed ahead from $keys
    status=0
    printf "$keys" >"$work/keys"
    # Into a file, not a pipe: the Wine services the run may start keep their
    # output open after the program ends. Wine writes text-mode output:
    # strip the carriage returns.
    "${runner[@]}" "$menu" "$@" >"$work/out" 2>&1 <"$work/keys" || status=$?
    out=$(tr -d '\r' <"$work/out")
}
fail() {
    echo "FAIL ($what): $*"
    failed=1
}
has() { # line...
    local line
    for line in "$@"; do
        grep -qxF -- "$line" <<<"$out" || fail "no line '$line'"
    done
}
matches() { # pattern...
    local pattern
    for pattern in "$@"; do
        grep -qE -- "$pattern" <<<"$out" || fail "no line matching '$pattern'"
    done
}
done_with() {
    [ "$status" -eq "$1" ] || fail "exit status $status, not $1"
    if [ $failed -ne 0 ]; then
        echo "--- output:"
        echo "$out"
        exit 1
    fi
}

time='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \(\+[0-9]+\.[0-9]{2} s\)'

case $case in
pads-*)
    for model in ${case#pads-}; do
        what="pad check, $model"
        # The report's name as Windows gives it, beside the program.
        run --simulate "$model" --pad-check --report pads-$$.txt \
            --simulate-player all-but:12,hold:16:3100,chatter:18,end
        has "library: kivio.dll"
        # The labels beside the program, found by default.
        matches '^labels: .*\\two-player\.txt$' \
            '^pad check: press and release each input, in any order: 17 inputs \(P1 Up, P1 Dn, ' \
            '^pad check: P2 Up seen, 1 press \([0-9]+ of 17\)$' \
            '^problem at [0-9:.]+ \(\+[0-9.]+ s\): pad check: P1 Up stuck: down for 3 s$' \
            '^problem at [0-9:.]+ \(\+[0-9.]+ s\): pad check: P1 Lt chatters: down again within 25 ms of coming up, 3 times$' \
            '^pad check: 16 of 17 inputs seen; missing: P2 St; flagged: P1 Up stuck \(held 3\.[1-3] s\), P1 Lt chatter \(([3-9]|1[0-9]) bounces\)$'
        if grep -q 'P2 St seen' <<<"$out"; then fail "P2 St seen"; fi
        done_with 5
        report=$(tr -d '\r' <pads-$$.txt)
        rm -f pads-$$.txt
        out=$report
        status=0
        has "cabinet: simulated $model cabinet" "pad check input 12 P2 St    MISSING 0 presses" "problems: 2"
        matches '^kivio-testmenu [0-9]+\.[0-9]+\.[0-9]+ report$' "^started: [0-9]{4}-" "^problem $time pad check: P1 Up stuck: down for 3 s$" \
            "^problem $time pad check: P1 Lt chatters: " '^pad check: 16 of 17 inputs seen; missing: P2 St; flagged: '
        done_with 0
    done
    ;;

lamps)
    # Answers typed ahead, one a lamp: y lit as named, n not lit, w another
    # lamp lit, a space for one this cabinet lights nothing for, Enter
    # steps on unanswered. The timer is set beyond the run.
    what="lamp check, p2io"
    keys='yn  wyyyyyyyyyyyy\r'
    run --simulate p2io --lamp-check --lamp-step 600000
    has 'lamp check 1/18: P3IO bit 0 "Top left": the simulated board took outputs 0 2 3 as the P2IO table gives 0 2 3; lit as named? y, n, w' \
        'lamp check 1/18: P3IO bit 0 "Top left": confirmed: lit as named' \
        'lamp check 2/18: P3IO bit 1 "Top right": failed: not lit' \
        'lamp check 5/18: P3IO bit 4 "Side left": failed: another lamp lit' \
        'lamp check 9/18: EXTIO bit 14 "Bass neon": the simulated EXTIO board took lamps 14 as sent; lit as named? y, n, w' \
        'lamp check lamp 3 P3IO bit 2 "HD top": not counted: lights nothing on this cabinet: the P2IO table has no output for it' \
        'lamp check: 16 lamps: 13 confirmed, 2 failed (P3IO bit 1 "Top right": not lit, P3IO bit 4 "Side left": another lamp lit), 1 not checked; 2 light nothing on this cabinet, not counted; the simulated boards took 16 as the tables say'
    if grep -q WRONG <<<"$out"; then fail "a lamp not as its table says"; fi
    done_with 6

    what="lamp check, p2io HD"
    keys='yyyy     yyyyyyyyy'
    run --simulate p2io --hd --lamp-check --lamp-step 600000
    matches '^lamp table: P2IO HD table since [0-9.]+ s, set by the P3IO word 0x0000000c$'
    has 'lamp check 1/18: P3IO bit 0 "Top left": the simulated board took outputs 1 2 3 7 as the P2IO HD table gives 1 2 3 7; lit as named? y, n, w' \
        'lamp check 3/18: P3IO bit 2 "HD top": the simulated board took outputs 2 3 6 as the P2IO HD table gives 2 3 6; the library sent the EXTIO frame again with bit 14 on: EXTIO board lamps 14; lit as named? y, n, w' \
        'lamp check: 13 lamps: 13 confirmed, 0 failed, 0 not checked; 5 light nothing on this cabinet, not counted; the simulated boards took 13 as the tables say'
    done_with 0

    what="lamp check, dragon"
    keys='yy  yyyyyyyyyyyyyy'
    run --simulate dragon --lamp-check --lamp-step 600000
    has 'lamp check 1/18: P3IO bit 0 "Top left": the simulated board took outputs 0 2 as the SD table gives 0 2; lit as named? y, n, w' \
        'lamp check 10/18: EXTIO bit 19 "P2 pad up": sent: lamps 19; lit as named? y, n, w' \
        'lamp check: 16 lamps: 16 confirmed, 0 failed, 0 not checked; 2 light nothing on this cabinet, not counted; the simulated boards took 7 as the tables say'
    done_with 0
    ;;

keys)
    for model in p2io dragon; do
        # The screen's keys in the line mode: the pad check by panel keys
        # (p ends it, typed after the last), the lamp check answered, q. The
        # answers step the lamps: the check's timer, set long, steps none of
        # them on a loaded machine before its answer is read.
        what="keys, $model"
        keys='p1234567890abdefghpcyyyyyyyyyyyyyyyyyyq'
        run --simulate "$model" --report keys-$$.txt --lamp-step 600000
        has 'pad check: all 17 inputs seen' 'pad check: Coin seen, 1 press (17 of 17)' \
            'lamp check: 16 lamps: 16 confirmed, 0 failed, 0 not checked; 2 light nothing on this cabinet, not counted; the simulated boards took '"$([ $model = p2io ] && echo 16 || echo 7)"' as the tables say'
        matches '^==== pad check ended at [0-9:.]+ \(\+[0-9.]+ s\) ====$' '^==== lamp check ended at '
        done_with 0
        report=$(tr -d '\r' <keys-$$.txt)
        rm -f keys-$$.txt
        out=$report
        status=0
        has "cabinet: simulated $model cabinet" 'pad check: all 17 inputs seen' \
            'pad check input  6 Coin     seen    1 press' \
            'lamp check lamp 1 P3IO bit 0 "Top left": confirmed: lit as named; the simulated board took outputs '"$([ $model = p2io ] && echo '0 2 3 as the P2IO table gives 0 2 3' || echo '0 2 as the SD table gives 0 2')"
        done_with 0
    done
    # Windows' help names the keys of the line mode.
    what="help"
    keys=''
    run --help
    has 'Keys (the line mode: a key acts at once, no Enter needed):'
    done_with 0
    ;;

board)
    for model in p2io dragon; do
        what="board, $model"
        name=$([ $model = p2io ] && echo P2IO || echo Dragon)
        run --simulate "$model" --unplug-after 300 --frames 1000
        has "library: kivio.dll" "board: $name" "board lost" "board: none found" \
            "board: $name reconnected (reconnections 1)"
        matches '^kiv_io_init took [0-9.]+ s: board found$' \
            '^1000 polls in [0-9.]+ s: [0-9]+ answered in [0-9.]+ s connected \([0-9]+ polls/s\), ([5-9]|[1-9][0-9]) searches in [0-9.]+ s without a board$'
        # The player steps on at least two different pads.
        [ "$(grep -Ec '^pad poll +[0-9]+ 0x0*[1-9a-f][0-9a-f]* active' <<<"$out")" -ge 2 ] ||
            fail "fewer than two pads stepped on"
        done_with 0
    done
    ;;
*)
    echo "no such case: $case"
    exit 1
    ;;
esac
echo PASS
