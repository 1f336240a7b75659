#!/usr/bin/env bash
# Builds everything and runs every test, setting up the machine first.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
. "$MURKMOOR_ROOT/scripts/clang.sh"

start=$(date +%s)

murkmoor_step "Setting up the machine"
"$MURKMOOR_ROOT/scripts/setup.sh"

murkmoor_step "Fetching Steinberg's VST3 validator (built once per machine)"
validator=$("$MURKMOOR_ROOT/scripts/fetch-vst3-validator.sh")

murkmoor_step "Building the plug-in, the tests and the tools"
murkmoor_configure -DMURKMOOR_VST3_VALIDATOR="$validator"
murkmoor_build

murkmoor_step "Running the tests"
# The editor's tests need a display; every test runs under a virtual one.
xvfb-run -a ctest --test-dir "$MURKMOOR_BUILD_DIR" --output-on-failure --parallel "$MURKMOOR_JOBS"

murkmoor_step "Building the plug-in and its unit and hosted tests with Clang $(murkmoor_clang_version), and running them"
murkmoor_clang_tests

murkmoor_step "All tests passed in $(( $(date +%s) - start )) s"
