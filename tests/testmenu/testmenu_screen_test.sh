#!/usr/bin/env bash
# Drives kivio-testmenu's terminal screen in a tmux of its own, as an operator
# would. testmenu_screen_test.sh MENU LIBRARY CASE [MODEL]:
#
#   pads MODEL    the pad check: every input but one, a panel held, one
#                 chattering, then the one left out: it missing, the two
#                 flagged, then every input seen; the pads drawn as they lie,
#                 the figures those of the closing lines
#   keys MODEL    the pad check by a person's keys, the simulated player
#                 standing still; the report written as the check ends
#   lamps MODEL [hd]  the lamp check answered by key (confirmed, failed, not
#                 checked, and the lamps this cabinet lights nothing for),
#                 the simulated boards' view beside; on P2IO a P3IO bit that
#                 would change the table asks first
#   terminals     TERM=dumb and TERM=vt999: the line mode, said so, in RUNS
#                 runs each (10 unless given), no crash, no folder left
#   wide          a 120x40 window used whole, two unplugs in the timeline
#                 with their lengths; at 80x24 a cut line marked
#   start         the screen up while kiv_io_init runs, the start-up packets
#                 on one line, kiv_io_init's time
#   board         no board: the searches counted, the figures of the last
#                 screen those of the closing lines and of the line mode's
#                 run alike, exit status 4
#   operator      unplug and replug with the error kept until dismissed, a
#                 window too small, quitting, Ctrl-C and a fatal signal giving
#                 the terminal back
set -euo pipefail
menu=$1
library=$2
case=$3
model=${4:-p2io}
hd=${5:-}

work=$(mktemp -d)
# Each run of the menu gets a tmux server of its own: a new server on the
# socket of one that is still shutting down fails to start.
runs=0
socket="kivio-screen-$$-$runs"
tmux_() { tmux -u -L "$socket" -f /dev/null "$@"; }
cleanup() { tmux_ kill-server 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

capture() { tmux_ capture-pane -p -J 2>/dev/null | sed 's/ *$//' >"$work/screen" || true; }

fail() {
    echo "FAIL ($case $model): $*"
    if [ -e "$work/last-screen" ]; then
        echo "--- the last screen of the run:"
        cat "$work/last-screen"
    fi
    echo "--- screen:"
    capture
    cat "$work/screen"
    echo "--- standard error of the menu:"
    cat "$work/stderr" 2>/dev/null || true
    exit 1
}

# Waits up to 30 s for the screen to show a line matching the pattern.
expect() {
    local pattern=$1 what=$2
    local deadline=$((SECONDS + 30))
    while ((SECONDS < deadline)); do
        capture
        if grep -Eq -- "$pattern" "$work/screen"; then
            return 0
        fi
        sleep 0.05
    done
    fail "$what (no line matching '$pattern')"
}

# The part of the screen's line matching the pattern that the sed
# expression keeps.
screen_part() { # pattern sed-expression
    grep -E -- "$1" "$work/screen" | head -n 1 | sed -E "$2"
}

# Starts the menu in a fresh tmux with these options; the pane notes the
# terminal settings before and after, and how the menu ended.
start_menu() {
    tmux_ kill-server 2>/dev/null || true
    runs=$((runs + 1))
    socket="kivio-screen-$$-$runs"
    rm -f "$work/stty-before" "$work/stty-after" "$work/pid"
    local options
    printf -v options '%q ' "$@"
    cat >"$work/pane.sh" <<PANE
stty -a >"$work/stty-before"
LC_ALL=C.UTF-8 TMPDIR="$work" sh -c 'echo \$\$ >"$work/pid"; exec "\$0" "\$@" 2>"$work/stderr"' "$menu" --library "$library" $options
echo "menu ended \$?"
stty -a >"$work/stty-after"
sleep 60
PANE
    tmux_ new-session -d -x 80 -y 24 "bash '$work/pane.sh'" || fail "tmux did not start"
}

# The menu ended with this status, its screen is gone and the terminal
# settings are those from before.
expect_restored() {
    # After Ctrl-C the line may start where the closing figures ended: the
    # settings themselves are compared below.
    expect "menu ended $1\$" "the menu ending with status $1"
    if grep -q 'kivio test menu' "$work/screen"; then
        fail "the menu's screen is still shown after it ended"
    fi
    diff "$work/stty-before" "$work/stty-after" || fail "terminal settings changed"
}

# The last screen of a run that is over shows the figures of the closing
# lines printed after it: the polls, and the line given.
expect_over_then_closing() { # screen-pattern closing-prefix
    expect '^the run is over: [0-9]+ polls in [0-9.]+ s; any key quits' "the last screen"
    local polls
    polls=$(screen_part '^the run is over: ' 's/^the run is over: (.*); any key quits.*/\1/')
    cp "$work/screen" "$work/last-screen"
    tmux_ send-keys z
    expect "menu ended [0-9]+\$" "the menu ending"
    grep -qF -- "$polls: " "$work/screen" || fail "the closing lines do not say '$polls'"
    echo "$polls" >"$work/polls"
}

name_of() {
    case $1 in
    dragon) echo Dragon ;;
    chimera) echo Chimera ;;
    p2io) echo P2IO ;;
    esac
}

case $case in
pads)
    start_menu --simulate "$model" --pad-check \
        --simulate-player all-but:12,hold:16:3100,chatter:18,wait:1500,tap:12,end
    expect 'PAD CHECK$' "the pad check's screen"
    expect '^pad check  [0-9]+ of 17 inputs seen; press and release each, any order; next: ' "the pad check asking"
    # Each player's pad as it lies: up above left and right, down below.
    # One input's cell: bracketed while down, its mark, its name, its presses.
    cell() { echo "[[ ].[x! ] $1 +[0-9]+([] ]|\$)"; }
    expect "^ P1 +$(cell 'P1 Up') +P2 +$(cell 'P2 Up')" "the up arrows"
    expect "^$(cell 'P1 Lt') +$(cell 'P1 Rt') +$(cell 'P2 Lt') +$(cell 'P2 Rt')" "left and right"
    expect "^ +$(cell 'P1 Dn') +$(cell 'P2 Dn')" "the down arrows"
    # The held panel lights while it is down.
    expect '\[.[x ] P1 Up +2\]' "the held panel lit"
    # Once the chattering panel is flagged, the one left out is missing.
    expect '^flagged  P1 Up stuck \(held 3\.[1-3] s\), P1 Lt chatter \([0-9]+ bounces\)$' "the two flagged"
    grep -Eq '^pad check  16 of 17 inputs seen; .*next: P2 St$' "$work/screen" || fail "not 16 of 17 seen, P2 St next"
    grep -Eq '^missing  P2 St$' "$work/screen" || fail "P2 St not missing"
    grep -Eq '.  P2 St +0( |$)' "$work/screen" || fail "P2 St's cell not unticked"
    grep -Eq '^! [0-9:]{8} pad check: P1 Lt chatters: down again within 25 ms' "$work/screen" ||
        fail "the latest problem not on the status line"
    # Then it comes: every input seen.
    expect '^pad check  17 of 17 inputs seen; done$' "every input seen"
    expect_over_then_closing
    screen=$work/last-screen
    grep -Eq '^missing  none$' "$screen" || fail "an input missing at the end"
    grep -Eq 'x P2 St +1' "$screen" || fail "P2 St's cell not ticked"
    grep -Eq 'x P2 Up +1' "$screen" || fail "P2 Up's cell not ticked"
    # A poll may miss a toggle of the chattering panel: at least the bounces
    # that flag it are counted.
    grep -Eq '! P1 Lt +([5-9]|1[0-9]|2[01])' "$screen" || fail "P1 Lt's cell not flagged with its presses"
    flagged=$(grep -E '^flagged  ' "$screen" | sed -E 's/^flagged  //')
    [[ $flagged =~ ^P1\ Up\ stuck\ \(held\ 3\.[1-3]\ s\),\ P1\ Lt\ chatter\ \([0-9]+\ bounces\)$ ]] ||
        fail "flagged: '$flagged'"
    grep -qxF "pad check: all 17 inputs seen; flagged: $flagged" "$work/screen" ||
        fail "the closing pad check line is not the screen's"
    ;;

keys)
    report=$work/keys-report.txt
    start_menu --simulate "$model" --pad-check --report "$report"
    expect 'PAD CHECK$' "the pad check's screen"
    expect '^pad check  0 of 17 inputs seen; press and release each, any order; next: P1 Up$' "the check asking"
    expect '^keys: the key at a cell' "the keys explained"
    # The player stands still: nothing comes by itself.
    sleep 1
    capture
    grep -Eq '^pad check  0 of 17 inputs seen' "$work/screen" || fail "an input seen without a key"
    # A key per input, each cell showing its own: press them one by one.
    names=('P1 Up' 'P1 Dn' 'P1 Lt' 'P1 Rt' 'P1 St' 'P1 ML' 'P1 MR' 'P2 Up' 'P2 Dn' 'P2 Lt' 'P2 Rt' 'P2 St'
        'P2 ML' 'P2 MR' 'Test' 'Svc' 'Coin')
    keys=1234567890abdefgh
    for i in "${!names[@]}"; do
        key=${keys:$i:1}
        grep -Eq "[[ ]$key  ${names[$i]} +0" "$work/screen" || fail "no key $key in ${names[$i]}'s cell"
        tmux_ send-keys "$key"
        expect "[[ ]${key}x ${names[$i]} +1" "${names[$i]} seen by its key"
    done
    expect '^pad check  17 of 17 inputs seen; done$' "every input seen by keys"
    # Written as the check ended, while the menu still runs.
    for _ in $(seq 100); do grep -qx 'pad check: all 17 inputs seen' "$report" 2>/dev/null && break; sleep 0.05; done
    grep -qx 'pad check: all 17 inputs seen' "$report" || fail "the report not written as the check ended"
    capture
    grep -q 'kivio test menu' "$work/screen" || fail "the menu ended with the check"
    tmux_ send-keys q
    expect_restored 0
    ;;

lamps)
    if [ -n "$hd" ]; then
        start_menu --simulate "$model" --hd
    else
        start_menu --simulate "$model"
    fi
    expect "^board +$(name_of "$model") connected" "the model found"
    if [ "$model" = p2io ] && [ -n "$hd" ]; then
        expect '^lamps  P2IO HD table' "the table in force"
        table="P2IO HD table"
        # bit: outputs lit, or "-" for a lamp the table lights nothing for
        lit=("1 2 3 7" "0 2 3 5" "2 3 6" "2 3 4" - - - -)
        all="0 1 2 3 4 5 6 7"
    elif [ "$model" = p2io ]; then
        expect '^lamps  P2IO table$' "the table in force"
        expect '^       P3IO bit:outputs 0:0 1:1 4:4 5:5 6:6 7:7, outputs 2 3 always$' "the P2IO table"
        table="P2IO table"
        lit=("0 2 3" "1 2 3" - - "2 3 4" "2 3 5" "2 3 6" "2 3 7")
        all="0 1 2 3 4 5 6 7"
        # A bit that would switch the table asks first; another key leaves it.
        tmux_ send-keys 3
        expect '^\? P3IO bit 2 moves the P2IO board to its HD table for the run: 3 again sends it' "the question"
        tmux_ send-keys z
        expect '^no warning or error to show$' "the question gone"
        capture
        grep -Eq '^lamps  P2IO table$' "$work/screen" || fail "the table changed without the second key"
    elif [ -n "$hd" ]; then
        expect '^lamps  HD table$' "the table in force"
        table="HD table"
        lit=("0 2" "1 3" - - - - - -)
        all="0 1 2 3"
    else
        expect '^lamps  SD table$' "the table in force"
        expect '^       P3IO bit:outputs 0:0,2 1:1,3 4:4 5:5 6:6 7:7$' "the SD table"
        table="SD table"
        lit=("0 2" "1 3" - - 4 5 6 7)
        all="0 1 2 3 4 5 6 7"
    fi
    tmux_ send-keys c
    expect 'LAMP CHECK$' "the lamp check's screen"
    titles=('P3IO bit 0 "Top left"' 'P3IO bit 1 "Top right"' 'P3IO bit 2 "HD top"' 'P3IO bit 3 "HD side"'
        'P3IO bit 4 "Side left"' 'P3IO bit 5 "Side right"' 'P3IO bit 6 "P1 start"' 'P3IO bit 7 "P2 start"'
        'EXTIO bit 14 "Bass neon"' 'EXTIO bit 19 "P2 pad up"' 'EXTIO bit 20 "P2 pad down"' 'EXTIO bit 21 "P2 pad left"'
        'EXTIO bit 22 "P2 pad right"' 'EXTIO bit 27 "P1 pad up"' 'EXTIO bit 28 "P1 pad down"'
        'EXTIO bit 29 "P1 pad left"' 'EXTIO bit 30 "P1 pad right"' 'all lamps at once')
    extio=(14 19 20 21 22 27 28 29 30)
    # The person's answers in turn: confirmed, not lit, another lamp lit,
    # and the last stepped on unanswered.
    answers=(y n w)
    answered=0 confirmed=0 failed=0 nothing=0
    for i in "${!titles[@]}"; do
        expect "^lamp check  $((i + 1)) of 18: ${titles[$i]}   stepped by key$" "lamp $((i + 1)) named"
        if ((i == 17)); then
            # Every lamp at once, stepped on unanswered.
            expect '^       is it lit as named, and only it\?' "the question"
            expect "^       the simulated board took outputs $all as the $table( |\$)" "every lamp on the board"
            tmux_ send-keys Enter
            continue
        elif ((i < 8)); then
            outputs=${lit[$i]}
        elif [ -n "$hd" ] && ((i == 8)); then
            outputs=-
        else
            outputs=${extio[$((i - 8))]}
        fi
        if [ "$outputs" = - ]; then
            expect "^       lights nothing (of its own )?on this (HD )?cabinet" "lamp $((i + 1)) marked"
            nothing=$((nothing + 1))
            tmux_ send-keys Space
            continue
        fi
        expect '^       is it lit as named, and only it\?  y yes  n not lit  w another lamp lit$' "the question"
        if ((i < 8)); then
            expect "^       the simulated board took outputs $outputs as the $table( |\$)" "lamp $((i + 1)) on the board"
        else
            expect "^       the simulated EXTIO board took lamps ([0-9]+ )?$outputs as sent" "lamp $((i + 1)) on the EXTIO board"
        fi
        answer=${answers[$((answered % 3))]}
        answered=$((answered + 1))
        [ "$answer" = y ] && confirmed=$((confirmed + 1)) || failed=$((failed + 1))
        tmux_ send-keys "$answer"
    done
    counted=$((18 - nothing))
    expect '^lamp check  done, all lamps off$' "the end of the lamp check"
    summary="$counted lamps: $confirmed confirmed, $failed failed \(.*\), 1 not checked; $nothing light nothing on this cabinet, not counted; the simulated boards took $counted as the tables say"
    expect "^so far $counted lamps: $confirmed confirmed, $failed failed " "the lamp check's result"
    if [ "$model" = p2io ] && [ -z "$hd" ]; then
        # Out of the check, P3IO bit 2 by its key twice: the board's table changes.
        tmux_ send-keys c 3
        expect '^\? P3IO bit 2 moves the P2IO board' "the question"
        tmux_ send-keys 3
        expect '^lamps  P2IO HD table since [0-9.]+ s, set by the P3IO word 0x00000004$' "the change of table"
        expect '^       P3IO bit:outputs 0:1,7 1:0,5 2:6 3:4, outputs 2 3 always$' "the P2IO HD table"
        expect '^       the library sets EXTIO bit 14 from P3IO bits 2 and 3' "the override explained"
    fi
    tmux_ send-keys q
    expect_restored 6
    expect "^lamp check: $summary\$" "the closing lamp check line"
    grep -q 'lamps lit' "$work/screen" && fail "a lamp said lit"
    ;;

terminals)
    runs=${RUNS:-10}
    for term in dumb vt999; do
        rm -f "$work/statuses"
        cat >"$work/pane.sh" <<PANE
for i in \$(seq $runs); do
    TERM=$term TMPDIR="$work/tmp" "$menu" --library "$library" --simulate p2io --frames 40 >/dev/tty 2>"$work/err.\$i"
    echo "\$i \$?" >>"$work/statuses"
done
echo "runs done"
sleep 60
PANE
        mkdir -p "$work/tmp"
        tmux_ kill-server 2>/dev/null || true
        socket="kivio-screen-$$-t$term"
        tmux_ new-session -d -x 80 -y 24 "bash '$work/pane.sh'" || fail "tmux did not start"
        deadline=$((SECONDS + 30 + runs))
        touch "$work/statuses"
        while ((SECONDS < deadline)) && [ "$(wc -l <"$work/statuses")" -lt "$runs" ]; do sleep 0.2; done
        [ "$(wc -l <"$work/statuses")" -eq "$runs" ] || fail "TERM=$term: $(wc -l <"$work/statuses") of $runs runs ended"
        bad=$(awk '$2 != 0' "$work/statuses" | wc -l)
        [ "$bad" -eq 0 ] || fail "TERM=$term: $bad of $runs runs ended otherwise than with status 0: $(awk '$2 != 0' "$work/statuses" | head -3)"
        for i in $(seq "$runs"); do
            grep -q "^kivio-testmenu: the terminal TERM=$term .*: the line mode instead$" "$work/err.$i" ||
                fail "TERM=$term run $i: $(cat "$work/err.$i")"
        done
        left=$(find "$work/tmp" -mindepth 1 | wc -l)
        [ "$left" -eq 0 ] || fail "TERM=$term: $left files or folders left in the run's TMPDIR"
        echo "TERM=$term: $runs runs in the line mode, status 0, nothing left"
    done
    ;;

wide)
    start_menu --simulate p2io
    expect '^board +P2IO connected' "the model found"
    # At 80 columns the link's line is cut, and says so.
    expect '^losses: none; link: 0 short reads, .*…$' "a cut line marked"
    tmux_ resize-window -x 120 -y 40
    expect '^link: 0 short reads, 0 second attempts, 0 give-ups, 0 short writes, 0 reconnections, 0 EXTIO failures$' "the whole width used"
    for loss in 1 2; do
        tmux_ send-keys u
        expect "^board  P2IO disconnected since [0-9:.]+ \\([0-9.]+ s\\): [0-9]+ searches" "unplug $loss"
        sleep 0.$((loss * 3))
        tmux_ send-keys u
        expect "^loss $loss: P2IO gone at [0-9:.]+ \\(\\+[0-9.]+ s\\) for [0-9]+\\.[0-9]{2} s, back at [0-9:.]+ \\(\\+[0-9.]+ s\\), found by the library's search [0-9]+" "loss $loss in the timeline"
    done
    expect '^losses: 2, [0-9.]+ s away in all$' "two losses"
    # The log fills the rows below: the window's height is used too.
    [ "$(sed -n 40p "$work/screen")" = "p pads  c lamps  1-8 P3IO  asdfghjkl EXTIO  u unplug  x dismiss  q quit" ] ||
        fail "the keys not on the 40th row"
    grep -Eq '^(! |no warning)' <(sed -n 39p "$work/screen") || fail "the status not on the 39th row"
    first=$(screen_part '^loss 1: ' 's/.* for ([0-9.]+) s, back .*/\1/')
    second=$(screen_part '^loss 2: ' 's/.* for ([0-9.]+) s, back .*/\1/')
    awk -v a="$first" -v b="$second" 'BEGIN { exit !(a > 0 && b > a) }' || fail "the losses' lengths $first and $second"
    tmux_ resize-window -x 80 -y 24
    expect '^board +P2IO connected' "the screen back at 80x24"
    tmux_ send-keys q
    expect_restored 0
    expect "^loss 2: P2IO gone at .* for $second s, " "the closing lines' timeline"
    ;;

start)
    start_menu --simulate dragon --frames 600
    expect '^board  starting: kiv_io_init running for [0-9.]+ s' "the screen before kiv_io_init returns"
    expect '^poll   none before kiv_io_init returns' "no polls yet"
    # The start-up packets count on one line while kiv_io_init runs.
    expect '^ +info zorvane: Sending watchdog and initialize packets ([2-9]|1[0-9])/21$' "the start-up packets"
    [ "$(grep -c 'Sending watchdog' "$work/screen")" -eq 1 ] || fail "the start-up packets on more than one line"
    grep -Eq '^board  starting: kiv_io_init running for [0-9.]+ s' "$work/screen" || fail "not starting"
    expect ' init 2\.[0-9]{2} s$' "kiv_io_init's time"
    init=$(screen_part ' init 2\.[0-9]{2} s$' 's/.* init (2\.[0-9]{2}) s$/\1/')
    expect_over_then_closing
    grep -qxF "kiv_io_init took $init s: board found" "$work/screen" || fail "the closing lines give another time"
    ;;

board)
    start_menu --simulate none --frames 200
    expect_over_then_closing
    board=$(grep -E '^board  ' "$work/last-screen" | head -n 1 | sed -E 's/^board  //; s/ +found 0  lost 0$//; s/ +$//')
    [[ $board =~ ^none\ found,\ searching\ since\ [0-9:.]+\ \([0-9.]+\ s\):\ 200\ searches\ \([0-9]+/s\)$ ]] ||
        fail "the board's line: '$board'"
    grep -Eq '^poll   no board has answered +polls 200, 200 searches' "$work/last-screen" || fail "the polls' line"
    grep -qxF "board: $board; found 0, lost 0, reconnections 0" "$work/screen" ||
        fail "the closing lines do not say '$board'"
    grep -qxF "no board was ever found" "$work/screen" || fail "no word of no board"
    grep -qE "^$(cat "$work/polls"): 0 answered in 0.00 s connected \(0 polls/s\), 200 searches in [0-9.]+ s without a board$" "$work/screen" || fail "the searches"
    expect_restored 4
    # The line mode, run alike, counts the same.
    status=0
    plain=$(TMPDIR="$work" "$menu" --library "$library" --plain --simulate none --frames 200 2>&1) || status=$?
    [ "$status" -eq 4 ] || fail "the line mode ended with status $status"
    grep -Eq '^200 polls in [0-9.]+ s: 0 answered in 0.00 s connected \(0 polls/s\), 200 searches in [0-9.]+ s without a board$' <<<"$plain" ||
        fail "the line mode's polls: $plain"
    grep -Eq '^board: none found, searching since [0-9:.]+ \([0-9.]+ s\): 200 searches \([0-9]+/s\); found 0, lost 0, reconnections 0$' \
        <<<"$plain" || fail "the line mode's board: $plain"
    ;;

operator)
    start_menu --simulate p2io
    expect '^board +P2IO connected' "the model found"
    expect '^no warning or error to show$' "a quiet status line"
    expect '^p pads  c lamps  1-8 P3IO  asdfghjkl EXTIO  u unplug  x dismiss  q quit$' "the key help line"
    tmux_ send-keys u
    expect '^board  P2IO disconnected since [0-9:.]+ \([0-9.]+ s\): [0-9]+ searches \([0-9]+/s\)' "the unplug"
    expect '^poll   lost, had [0-9]+ Hz' "the polls' rate from before the loss"
    expect '^! [0-9:]{8} board: P2IO lost at [-0-9 :.]+: the poll gave up +\[x\]$' "the loss on the status line"
    expect '^ +[0-9]+x error zorvane: No supported boards found!' "the searches counted on one log line"
    tmux_ send-keys u
    expect '^board +P2IO connected .*found 2  lost 1' "the reconnection"
    # The loss stays until the operator has seen it.
    sleep 0.3
    capture
    grep -Eq '^! [0-9:]{8} board: P2IO lost at' "$work/screen" || fail "the loss left the status line by itself"
    tmux_ send-keys x
    expect '^no warning or error to show$' "the error dismissed"

    tmux_ resize-window -x 40 -y 12
    expect '^ *window too small: need 80×24$' "the notice of a small window"
    expect '^ *now 40x12; q quits$' "the window's size"
    tmux_ resize-window -x 80 -y 24
    expect '^board +P2IO connected' "the screen back at 80x24"

    tmux_ send-keys q
    expect_restored 0
    expect '^[0-9]+ polls in .* polls/s' "the closing figures"

    # Ctrl-C ends it as q does.
    start_menu --simulate p2io
    expect '^board +P2IO connected' "the model found"
    tmux_ send-keys C-c
    expect_restored 0

    # A fatal signal still gives the terminal back, then ends the menu as the
    # signal would.
    start_menu --simulate p2io
    expect '^board +P2IO connected' "the model found"
    kill -SEGV "$(cat "$work/pid")"
    expect_restored 139
    ;;
*)
    fail "no such case"
    ;;
esac
echo "PASS"
