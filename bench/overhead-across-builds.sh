#!/usr/bin/env bash
# What the per-block overhead follows across builds: each benchmark program's
# instructions beyond the frames in a block of 8 (bench/block-profile.sh),
# then its fitted overhead from overhead/chain/48000/default, the programs
# taking turns (their order rotated each round), and the line through them.
# The overhead is taken in frames (overhead ÷ the same run's per-frame
# figure), since this machine's fast and slow states change both alike.
# Needs valgrind and python3.
# Usage: bench/overhead-across-builds.sh [--rounds N] [--cpu CPU] BENCH BENCH [BENCH ...]
set -euo pipefail

here="$(dirname "${BASH_SOURCE[0]}")"
rounds=8
cpu="$(($(nproc) - 1))"
while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) rounds="${2:?overhead-across-builds: --rounds needs a number}"; shift 2 ;;
        --cpu) cpu="${2:?overhead-across-builds: --cpu needs a CPU number}"; shift 2 ;;
        -*) echo "overhead-across-builds: unknown option $1" >&2; exit 1 ;;
        *) break ;;
    esac
done
[ $# -ge 2 ] || { echo "overhead-across-builds: give two benchmark programs or more (Usage: see the script's head)" >&2; exit 1; }
case "$rounds" in '' | *[!0-9]* | 0) echo "overhead-across-builds: --rounds is a whole number above 0, not '$rounds'" >&2; exit 1 ;; esac
for bench in "$@"; do
    [ -x "$bench" ] || { echo "overhead-across-builds: no benchmark program at $bench" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
: >"$work/excess"
for bench in "$@"; do
    echo "Counting $bench" >&2
    excess="$("$here/block-profile.sh" "$bench" default 1 2>/dev/null | awk -F'|' '/all of processBlock/ { gsub(/[ +]/, "", $5); print $5 }')"
    [ -n "$excess" ] || { echo "overhead-across-builds: block-profile.sh gave no count for $bench" >&2; exit 1; }
    echo "$bench $excess" >>"$work/excess"
done

benches=("$@")
count=${#benches[@]}
: >"$work/runs"
for round in $(seq "$rounds"); do
    echo "Round $round of $rounds" >&2
    for k in $(seq 0 $((count - 1))); do
        bench="${benches[$(((k + round) % count))]}"
        # The counters by their header's names: a row has a unit after its two times, the header does not.
        taskset -c "$cpu" "$bench" --benchmark_filter='^overhead/chain/48000/default$' --benchmark_counters_tabular=true 2>/dev/null |
            sed 's/\x1b\[[0-9;]*m//g' | awk -v bench="$bench" '
                $1 == "Benchmark" { for (i = 1; i <= NF; ++i) column[$i] = i + 2 }
                $1 == "overhead/chain/48000/default" { print bench, $column["overhead"], $column["per_frame"], $column["8"], $column["512"] }' \
            >>"$work/runs"
    done
done

python3 - "$work/excess" "$work/runs" <<'PY'
import statistics, sys
excess = dict((line.split()[0], int(line.split()[1])) for line in open(sys.argv[1]))
runs = {}
for line in open(sys.argv[2]):
    name, *figures = line.split()
    # Google Benchmark writes counters of a thousand or more as 1.23k.
    overhead, per_frame, b8, b512 = (float(f[:-1]) * 1000 if f.endswith('k') else float(f) for f in figures)
    runs.setdefault(name, []).append((overhead, per_frame, b8 / b512))
print('| build | instructions beyond the frames, block 8 | overhead, in frames (median) | at 540 ns a frame | block 8 ÷ block 512 | runs |')
print('|---|---|---|---|---|---|')
xs, ys = [], []
for name, count in excess.items():
    if name not in runs:
        sys.exit(f'overhead-across-builds: {name} gave no overhead figures')
    frames = statistics.median(o / p for o, p, _ in runs[name])
    ratio = statistics.median(r for _, _, r in runs[name])
    xs.append(count)
    ys.append(frames)
    print(f'| {name} | {count} | {frames:.3f} | {540 * frames / 1000:.2f} µs | {ratio:.3f} | {len(runs[name])} |')
mx, my = statistics.fmean(xs), statistics.fmean(ys)
spread = sum((x - mx) ** 2 for x in xs)
if spread == 0:
    sys.exit('overhead-across-builds: the builds run the same count, so there is no line to fit')
slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / spread
base = my - slope * mx
print()
print(f'overhead = {base:.3f} frames + {slope:.6f} frames an instruction beyond the frames')
print(f'at 540 ns a frame: {540 * slope:.3f} ns an instruction, {540 * base:.0f} ns with none')
PY
