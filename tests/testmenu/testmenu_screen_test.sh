#!/usr/bin/env bash
# Drives kivio-testmenu's terminal screen in a tmux of its own, as an operator
# would: the model is shown, a pad cell lights, a lamp key reaches the
# simulated board, an unplug and the reconnection show, and quitting gives
# the terminal back as it was.
set -euo pipefail
menu=$1
library=$2

work=$(mktemp -d)
# Each run of the menu gets a tmux server of its own: a new server on the
# socket of one that is still shutting down fails to start.
runs=0
socket="kivio-screen-$$-$runs"
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
cleanup() { tmux_ kill-server 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    echo "--- screen:"
    tmux_ capture-pane -p 2>/dev/null || cat "$work/screen" 2>/dev/null || true
    echo "--- standard error of the menu:"
    cat "$work/stderr" 2>/dev/null || true
    exit 1
}

# Waits up to 30 s for the screen to show a line matching the pattern.
expect() {
    local pattern=$1 what=$2
    local deadline=$((SECONDS + 30))
    while ((SECONDS < deadline)); do
        tmux_ capture-pane -p >"$work/screen" 2>/dev/null || true
        if grep -Eq -- "$pattern" "$work/screen"; then
            return 0
        fi
        sleep 0.2
    done
    fail "$what (no line matching '$pattern')"
}

# Starts the menu in a fresh tmux; the pane notes the terminal settings before
# and after, and how the menu ended.
start_menu() {
    tmux_ kill-server 2>/dev/null || true
    runs=$((runs + 1))
    socket="kivio-screen-$$-$runs"
    rm -f "$work/stty-before" "$work/stty-after" "$work/pid"
    cat >"$work/pane.sh" <<PANE
stty -a >"$work/stty-before"
sh -c 'echo \$\$ >"$work/pid"; TMPDIR="$work" exec "$menu" --simulate p2io --library "$library" 2>"$work/stderr"'
echo "menu ended \$?"
stty -a >"$work/stty-after"
sleep 60
PANE
    tmux_ new-session -d -x 80 -y 24 "bash '$work/pane.sh'" || fail "tmux did not start"
    expect '^board +P2IO +connected' "the model found"
}

# The menu ended with this status, its screen is gone and the terminal
# settings are those from before.
expect_restored() {
    # After Ctrl-C the line may start where the closing figures ended: the
    # settings themselves are compared below.
    expect "^ *menu ended $1\$" "the menu ending with status $1"
    if grep -q 'kivio test menu' "$work/screen"; then
        fail "the menu's screen is still shown after it ended"
    fi
    diff "$work/stty-before" "$work/stty-after" || fail "terminal settings changed"
}

start_menu
expect '^1-8 P3IO bit .* q quit' "the key help line"
# The simulated player steps on pads: a cell in brackets is lit.
expect '\[[ 0-9]{2} [^]]*\]' "a lit pad cell"

# P2IO boards light outputs 2 and 3 with every lamp word; P3IO bit 0 adds output 0.
tmux_ send-keys 1
expect '^P3IO +0x00000001 +\[1:0\]' "P3IO bit 0 set by its key"
expect '^board +lit +\[0\] 1 +\[2\]\[3\]' "the board lighting output 0"
tmux_ send-keys 1
expect '^board +lit +0 +1 +\[2\]\[3\]' "the board putting output 0 out again"

# The host's first EXTIO word (bit 14) went through the pass-through; the
# key of bit 19 adds a frame with both lamps.
expect '^EXTIO board 1 frames, last 80 00 40 40 +\[14\] 19 ' "the first EXTIO frame"
tmux_ send-keys s
expect '^EXTIO +0x00084000 +\[a:14\]\[s:19\]' "EXTIO bit 19 set by its key"
expect '^EXTIO board 2 frames, last 80 08 40 48 +\[14\]\[19\]' "the EXTIO board lighting lamp 19"

tmux_ send-keys u
expect '^board +P2IO +DISCONNECTED' "the unplug"
expect '^ +[0-9]+x error zorvane: No supported boards found!' "the searches counted on one line"
tmux_ send-keys u
expect '^board +P2IO +connected .*lost 1 +reconnections 1' "the reconnection"

tmux_ send-keys q
expect_restored 0
expect '^[0-9]+ polls in .* polls/s' "the closing figures"

# Ctrl-C ends it as q does.
start_menu
tmux_ send-keys C-c
expect_restored 0

# A fatal signal still gives the terminal back, then ends the menu as the
# signal would.
start_menu
kill -SEGV "$(cat "$work/pid")"
expect_restored 139
echo "PASS"
