#!/usr/bin/env bash
# dissector_rate.sh TESTMENU DISSECTOR [CSV]: what the Wireshark dissector
# costs tshark on a large capture. The test menu records 8000 polls of a
# simulated Dragon cabinet with its lamp check running (about 50 000
# records); tshark reads it without the dissector, with it, with it in two
# passes, and with it printing every tree (-V). Prints records a second for
# each, best of three; with CSV, also writes them there
# (figure,group,series,unit,value).
set -euo pipefail
menu=$(realpath "$1") dissector=$(realpath "$2") csv=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/kivio-dissector-rate.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && "$menu" --simulate dragon --plain --frames 8000 --lamp-check --lamp-step 5 \
    --capture "$work/large.pcapng" >/dev/null 2>&1)
records=$(capinfos -M -c "$work/large.pcapng" | sed -n 's/^Number of packets: *//p')
echo "capture: $records records, $(stat -c %s "$work/large.pcapng") bytes"
[ -z "$csv" ] || : >"$csv"

best() { # name tshark-options...
    local name=$1 best_s="" s
    shift
    for _ in 1 2 3; do
        local start end
        start=$(date +%s.%N)
        tshark -r "$work/large.pcapng" "$@" >/dev/null 2>&1
        end=$(date +%s.%N)
        s=$(echo "$end - $start" | bc -l)
        if [ -z "$best_s" ] || [ "$(echo "$s < $best_s" | bc -l)" = 1 ]; then best_s=$s; fi
    done
    local rate
    rate=$(echo "$records / $best_s" | bc -l)
    printf '%-32s %7.2f s  %9.0f records/s\n' "$name" "$best_s" "$rate"
    [ -z "$csv" ] || printf 'dissector,tshark,%s,records/s,%.0f\n' "$name" "$rate" >>"$csv"
}
best "tshark, no dissector"
best "kivio.lua, one pass" -X "lua_script:$dissector"
best "kivio.lua, two passes (-2)" -X "lua_script:$dissector" -2
best "kivio.lua, every tree (-V)" -X "lua_script:$dissector" -V
