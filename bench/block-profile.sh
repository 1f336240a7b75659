#!/usr/bin/env bash
# Where a short block's instructions go: callgrind counts the instructions
# inside processBlock, function by function, at blocks of 8 frames and of 512
# (shown per 8 frames), and the difference is what the short block pays for
# being short; a second table counts each stage's pass with all it calls
# (the shared sines and tangents included). Two runs of different lengths
# per size are subtracted, so the processors' settling and the first calls
# drop out. Instruction counts are steady where this machine's timings are not.
# With `caches` as the fourth argument, valgrind also simulates a 32 KB
# 8-way L1 for instructions and one for data (64-byte lines, as the x86
# cores here have) and reports the misses of a block of 8 beside those of 8
# frames at block 512: a short block's cost beyond its instructions.
# Needs valgrind and python3. Usage: bench/block-profile.sh [BENCH] [default|full] [ROWS] [caches]
set -euo pipefail

bench="${1:-$(dirname "${BASH_SOURCE[0]}")/../build/bench/murkmoor_bench}"
knobs="${2:-default}"
rows="${3:-30}"
caches="${4:-}"
for tool in valgrind python3; do
    command -v "$tool" >/dev/null || { echo "block-profile: $tool is needed (apt install $tool)" >&2; exit 1; }
done
[ -x "$bench" ] || { echo "block-profile: no benchmark program at $bench (./scripts/bench.sh builds it)" >&2; exit 1; }
case "$knobs" in default | full) ;; *) echo "block-profile: knobs are default or full, not '$knobs'" >&2; exit 1 ;; esac
simulate=()
case "$caches" in
    "") ;;
    caches) simulate=(--cache-sim=yes --I1=32768,8,64 --D1=32768,8,64 --LL=1048576,16,64) ;;
    *) echo "block-profile: the fourth argument is 'caches' or nothing, not '$caches'" >&2; exit 1 ;;
esac

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "Counting instructions in processBlock, knobs $knobs (four valgrind runs side by side, under a minute)" >&2
for block in 8 512; do
    for seconds in 0.05 0.4; do
        valgrind --tool=callgrind "${simulate[@]}" --callgrind-out-file="$work/$block-$seconds.out" \
            --toggle-collect='MurkmoorAudioProcessor::processBlock(*' \
            "$bench" --benchmark_filter="^overhead/block/$block/$knobs\$" --benchmark_min_time="$seconds" \
            >"$work/$block-$seconds.log" 2>&1 || { echo "block-profile: valgrind failed, see below" >&2; tail -20 "$work/$block-$seconds.log" >&2; exit 1; } &
    done
done
wait

python3 - "$work" "$rows" <<'PY'
import re, sys
work, rows = sys.argv[1], int(sys.argv[2])

def totals(path):
    """Every event's total inside processBlock, by name."""
    events = values = None
    for line in open(path):
        if line.startswith('events:'):
            events = line.split()[1:]
        elif line.startswith('totals:'):
            values = [int(v) for v in line.split()[1:]]
    return dict(zip(events, values))

def parse(path):
    """Exclusive instructions by function, inclusive ones by function called, and the number of processBlock calls."""
    names, cost, called, calls = {}, {}, {}, 0
    fn = cfn = None
    after_calls = False
    for line in open(path):
        m = re.match(r'^(c?fn)=\((\d+)\)(?: (.*))?', line)
        if m:
            kind, ident, name = m.groups()
            if name:
                names[ident] = name
            if kind == 'fn':
                fn = ident
            else:
                cfn = ident
            continue
        if line.startswith('calls='):
            after_calls = True
            if 'processBlock(' in names.get(fn, '') and 'ScopedNoDenormals::ScopedNoDenormals' in names.get(cfn, ''):
                calls += int(line[6:].split()[0])
            continue
        if line[:1].isdigit() or line[:1] in '+-*':
            parts = line.split()
            if len(parts) >= 2:
                if after_calls:
                    after_calls = False  # the cost of the call just named, not this function's own
                    called[cfn] = called.get(cfn, 0) + int(parts[1])
                else:
                    cost[fn] = cost.get(fn, 0) + int(parts[1])
    return {names.get(k, k): v for k, v in cost.items()}, {names.get(k, k): v for k, v in called.items()}, calls

def per_block(block):
    """Exclusive and inclusive instructions per 8 frames, and the blocks counted."""
    short, short_called, short_calls = parse(f'{work}/{block}-0.05.out')
    long, long_called, long_calls = parse(f'{work}/{block}-0.4.out')
    n = long_calls - short_calls
    if n <= 0:
        sys.exit(f'block-profile: the longer run at block {block} made no more calls')
    scale = 8.0 / block  # per 8 frames
    difference = lambda a, b: {k: (b.get(k, 0) - a.get(k, 0)) / n * scale for k in set(a) | set(b)}
    return difference(short, long), difference(short_called, long_called), n

short, short_called, n8 = per_block(8)
long, long_called, n512 = per_block(512)
def tidy(name):
    name = name.replace('(anonymous namespace)::', '')
    name = re.sub(r'^void ', '', re.sub(r'\(.*', '', name))  # the return type and the arguments
    return name[:70]
print(f'Instructions in processBlock ({n8} blocks of 8 and {n512} of 512 counted)')
print(f'| function | block 8 | block 512, per 8 frames | block 8 pays |')
print('|---|---|---|---|')
merged = {}
for table, column in ((short, 0), (long, 1)):
    for k, v in table.items():
        merged.setdefault(tidy(k), [0.0, 0.0])[column] += v
for name, (a, b) in sorted(merged.items(), key=lambda kv: -max(kv[1]))[:rows]:
    print(f'| {name} | {a:.0f} | {b:.0f} | {a - b:+.0f} |')
a, b = sum(v[0] for v in merged.values()), sum(v[1] for v in merged.values())
print(f'| all of processBlock | {a:.0f} | {b:.0f} | {a - b:+.0f} |')

# Each stage's pass with all it calls, the shared sines and tangents included,
# so that a pass's count sits beside what the pass alone costs in time
# (`overhead/passes`); the block frame is processBlock less the passes.
print()
print('Instructions of each stage\'s pass, with all it calls')
print('| pass | block 8 | block 512, per 8 frames | block 8 pays |')
print('|---|---|---|---|')
passes = [0.0, 0.0]
for stage in ('Layers', 'FuzzStage', 'GrainMangler', 'TapeAge', 'OutputStage'):
    counts = [sum(v for k, v in table.items() if k.startswith(f'void {stage}::processChannels<')) for table in (short_called, long_called)]
    passes = [passes[0] + counts[0], passes[1] + counts[1]]
    print(f'| {stage} | {counts[0]:.0f} | {counts[1]:.0f} | {counts[0] - counts[1]:+.0f} |')
print(f'| the block frame, with the chain pass\'s own | {a - passes[0]:.0f} | {b - passes[1]:.0f} | {(a - passes[0]) - (b - passes[1]):+.0f} |')

def misses(block, n):
    short, long = totals(f'{work}/{block}-0.05.out'), totals(f'{work}/{block}-0.4.out')
    return {k: (long[k] - short[k]) / n * 8.0 / block for k in long}
if 'I1mr' in totals(f'{work}/8-0.4.out'):
    m8, m512 = misses(8, n8), misses(512, n512)
    print()
    print('Simulated cache misses in processBlock (32 KB 8-way L1s, 64-byte lines)')
    print('| misses | block 8 | block 512, per 8 frames | block 8 pays |')
    print('|---|---|---|---|')
    for key, name in (('I1mr', 'L1 instruction'), ('D1mr', 'L1 data, reads'), ('D1mw', 'L1 data, writes'),
                      ('DLmr', 'last level, reads'), ('DLmw', 'last level, writes')):
        print(f'| {name} | {m8[key]:.1f} | {m512[key]:.1f} | {m8[key] - m512[key]:+.1f} |')
PY
