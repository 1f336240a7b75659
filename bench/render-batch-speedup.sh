#!/usr/bin/env bash
# Times murkmoor-render's batch mode on 20 one-minute stereo stems: one file
# at a time (-j 1), then on more and more CPUs up to those this shell may use.
# Needs sox to make the stems. Usage: bench/render-batch-speedup.sh [TOOL]
set -euo pipefail

tool="${1:-$(dirname "${BASH_SOURCE[0]}")/../build/tools/murkmoor-render/murkmoor-render}"
files="${FILES:-20}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for i in $(seq -w 1 "$files"); do
    sox -R -n -r 48000 -c 2 -b 24 "$work/stem$i.wav" synth 60 pinknoise gain -12
done

cpus="$(nproc)"
serial=""
for jobs in 1 2 4 5 10 "$cpus" "$files"; do
    [ "$jobs" -le "$cpus" ] || [ "$jobs" -eq "$files" ] || continue
    rm -rf "$work/out"
    start="$(date +%s.%N)"
    "$tool" --quiet -j "$jobs" -o "$work/out" "$work"/stem*.wav >/dev/null
    end="$(date +%s.%N)"
    awk -v j="$jobs" -v s="$start" -v e="$end" -v serial="${serial:-0}" -v n="$cpus" 'BEGIN {
        t = e - s
        if (serial == 0) serial = t
        printf "-j %-3d %6.2f s  %.3f of serial (%.1fx)  1.3/min(j,%d) = %.3f\n", j, t, t / serial, serial / t, n, 1.3 / (j < n ? j : n)
    }'
    [ -n "$serial" ] || serial="$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')"
done
