#!/usr/bin/env bash
# Times murkmoor-render's batch mode on 20 one-minute stereo stems: one file
# at a time (-j 1), then on more and more CPUs up to those this shell may use.
# CPU seconds beside the wall time tell a busy machine from a slow batch.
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
echo "$files stems of 60 s, $cpus usable CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
serial=""
TIMEFORMAT='%R %U %S'
for jobs in 1 2 4 5 10 "$cpus" "$files"; do
    [ "$jobs" -le "$cpus" ] || [ "$jobs" -eq "$files" ] || continue
    rm -rf "$work/out"
    times="$( { time "$tool" --quiet -j "$jobs" -o "$work/out" "$work"/stem*.wav >/dev/null; } 2>&1 )"
    read -r wall user system <<<"$times"
    serial="${serial:-$wall}"
    awk -v j="$jobs" -v t="$wall" -v cpu="$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')" -v serial="$serial" -v n="$cpus" 'BEGIN {
        printf "-j %-3d %6.2f s wall, %6.1f CPU s: %.3f of serial (%.1fx); 1.3/min(j,%d) = %.3f\n",
               j, t, cpu, t / serial, serial / t, n, 1.3 / (j < n ? j : n)
    }'
done
