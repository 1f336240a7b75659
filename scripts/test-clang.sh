#!/usr/bin/env bash
# Builds the plug-in, its unit tests and its hosted tests with Clang, in a
# build folder of their own (scripts/clang.sh), and runs those tests.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
. "$MURKMOOR_ROOT/scripts/clang.sh"

start=$(date +%s)

murkmoor_step "Setting up the machine"
"$MURKMOOR_ROOT/scripts/setup.sh"

murkmoor_step "Building and testing with Clang $(murkmoor_clang_version) in $MURKMOOR_CLANG_BUILD_DIR"
murkmoor_clang_tests

murkmoor_step "The Clang build's tests passed in $(( $(date +%s) - start )) s"
