#!/usr/bin/env bash
# The test menu's poll rate in its line mode and under its terminal screen
# (in a tmux of its own, 80x24), on the simulated Dragon and P2IO cabinets,
# with the lamps still and stepping (the lamp check, a lamp every 250 ms).
# Runs alternate, so that both modes see the machine alike. Each prints the
# menu's closing figures: the rate and the period's p50 and p99 over the last
# 2048 periods between answered polls; with CSV, each also goes to that file
# as lines of figure,group,series,unit,value (testmenu, MODEL_still or
# MODEL_stepping, plain or screen, hz or p50_ms or p99_ms).
#   bench/testmenu_rate.sh MENU LIBRARY [ROUNDS [CSV]]
set -euo pipefail
menu=$1
library=$2
rounds=${3:-2}
csv=${4:-/dev/null}
polls=3000
: >"$csv"

work=$(mktemp -d)
socket="kivio-rate-$$"
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
trap 'tmux_ kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

plain() {
    TMPDIR="$work" "$menu" --simulate "$1" --library "$library" --plain --frames "$polls" "${@:2}" |
        grep -E '^last [0-9]+ periods between answered polls'
}

screen() {
    rm -f "$work/done"
    tmux_ kill-server 2>/dev/null || true
    cat >"$work/pane.sh" <<PANE
TMPDIR="$work" "$menu" --simulate $1 --library "$library" --frames $polls ${*:2} 2>/dev/null
touch "$work/done"
sleep 60
PANE
    tmux_ new-session -d -x 80 -y 24 "bash '$work/pane.sh'"
    local deadline=$((SECONDS + 120))
    # The last screen stays until a key: then the closing figures.
    while [[ ! -e $work/done ]] && ((SECONDS < deadline)); do
        if tmux_ capture-pane -p | grep -q '^the run is over: '; then
            tmux_ send-keys z
        fi
        sleep 0.2
    done
    tmux_ capture-pane -p -J | grep -E '^last [0-9]+ periods between answered polls' || echo "no summary on the screen"
    tmux_ kill-server 2>/dev/null || true
}

# "last 2048 periods between answered polls: 651 polls/s, p50 1.48 ms, p99 2.39 ms"
record() { # group mode figures
    sed -nE "s/.*: ([0-9.]+) polls\/s, p50 ([0-9.]+) ms, p99 ([0-9.]+) ms.*/testmenu,$1,$2,hz,\1\n\
testmenu,$1,$2,p50_ms,\2\ntestmenu,$1,$2,p99_ms,\3/p" <<<"$3" >>"$csv"
}

for ((round = 1; round <= rounds; ++round)); do
    for model in dragon p2io; do
        for lamps in "" "--lamp-check --lamp-step 250"; do
            echo "test menu, $model${lamps:+, $lamps}, round $round"
            group=${model}_$([ -n "$lamps" ] && echo stepping || echo still)
            line=$(plain $model $lamps) || line="no summary"
            echo "  plain:  $line"
            record "$group" plain "$line"
            line=$(screen $model $lamps)
            echo "  screen: $line"
            record "$group" screen "$line"
        done
    done
done
