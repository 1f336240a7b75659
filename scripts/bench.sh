#!/usr/bin/env bash
# Builds and runs the benchmarks in full: every stage alone, the whole
# processBlock across rates, block sizes, knob settings and inputs, the floor
# and the memory figures, then the summary with the targets. The benchmarks'
# repetitions are interleaved at random, so that the machine's changing load
# falls on all of them alike and the ratios of one run hold.
# Extra arguments go to the benchmark program (e.g. --benchmark_filter=chain/48000).
# MURKMOOR_BENCH_CPU pins the run to one CPU (default: the last one).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

murkmoor_step "Setting up the machine"
"$MURKMOOR_ROOT/scripts/setup.sh"

murkmoor_step "Building the benchmarks"
murkmoor_configure
murkmoor_build --target murkmoor_bench

murkmoor_bench_pin

murkmoor_step "Running the benchmarks (several minutes)"
"${murkmoor_pin[@]}" "$MURKMOOR_BUILD_DIR/bench/murkmoor_bench" \
    --benchmark_repetitions=5 \
    --benchmark_min_time=0.2 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    "$@"
