#!/usr/bin/env bash
# screenshot.sh CAPTURE FRAME PNG [FILTER]: Wireshark itself, with kivio.lua,
# showing FRAME of CAPTURE with its kivio tree open, saved as PNG. Runs on a
# virtual X server of its own (scripts/setup screenshot installs Wireshark,
# Xvfb, xdotool, xdpyinfo, xwd and netpbm); docs/wireshark.png is made by
#   tools/wireshark/screenshot.sh tests/captures/p2io.pcapng 263 docs/wireshark.png
set -euo pipefail
capture=$1 frame=$2 png=$3 filter=${4:-kivio || kivio_export}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kivio-shot.XXXXXX")
display=:$((90 + RANDOM % 100))
xvfb="" shark=""
cleanup() {
    [ -z "$shark" ] || kill "$shark" 2>/dev/null || true
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1400x1000x24 >"$work/xvfb.log" 2>&1 &
xvfb=$!
export DISPLAY=$display HOME=$work XDG_RUNTIME_DIR=$work
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

wireshark -X "lua_script:$here/kivio.lua" -r "$capture" -Y "$filter" -g "$frame" >"$work/wireshark.log" 2>&1 &
shark=$!
window=""
for _ in $(seq 100); do
    window=$(xdotool search --name "$(basename "$capture")" 2>/dev/null | head -n 1) && [ -n "$window" ] && break
    sleep 0.2
done
[ -n "$window" ] || { echo "screenshot: Wireshark did not open a window" >&2; cat "$work/wireshark.log" >&2; exit 1; }
xdotool windowmove "$window" 0 0 windowsize "$window" 1400 1000
sleep 3
# The details pane's last tree is kivio's: open it, with its subtrees.
xdotool mousemove 160 579 click 1
sleep 0.5
xdotool key shift+Right
sleep 1
xwd -root -display "$display" | xwdtopnm 2>/dev/null | pnmtopng >"$png"
echo "screenshot: $png"
