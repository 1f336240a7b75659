#!/usr/bin/env bash
# MURKMOOR beside a plain hall reverb (Debian 13's Dragonfly Hall Reverb,
# fetched into the cache and unpacked, never installed), both hosted from
# their VST3 bundles in one interleaved run, then the cold-cache pair of
# 192 kHz and 48 kHz. Never part of the test command.
# Extra arguments go to murkmoor_host_bench (e.g. --rounds 9 --seconds 2).
# MURKMOOR_BENCH_CPU pins the run to one CPU (default: the last one).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

murkmoor_step "Fetching the hall reverb"
hall=$("$MURKMOOR_ROOT/scripts/fetch-dragonfly.sh")

murkmoor_step "Building the host benchmark"
murkmoor_configure
murkmoor_build --target murkmoor_host_bench

murkmoor_bench_pin

murkmoor_step "Running the host benchmark"
"${murkmoor_pin[@]}" "$MURKMOOR_BUILD_DIR/bench/host/murkmoor_host_bench" --hall "$hall" "$@"
