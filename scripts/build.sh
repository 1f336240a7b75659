#!/usr/bin/env bash
# Builds MURKMOOR.vst3 and installs it into ~/.vst3, setting up the machine first,
# then renders the demo phrase through it into the current folder.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

murkmoor_step "Setting up the machine"
"$MURKMOOR_ROOT/scripts/setup.sh"

# Configures only a build folder that needs it: never configured, or a CMake
# file changed since it was last generated (whose file is the stamp: CMake
# rewrites it on every generate, CMakeCache.txt only when the cache changes).
# Configure's chatter (JUCE's pkg-config probes print "Package ... not found"
# for libraries it does not use) goes to a log, shown only when it fails.
configure_if_needed() {
    local stamp="" log="$MURKMOOR_BUILD_DIR/configure.log" candidate
    for candidate in "$MURKMOOR_BUILD_DIR/CMakeFiles/Makefile.cmake" "$MURKMOOR_BUILD_DIR/build.ninja"; do
        [ -f "$candidate" ] && stamp="$candidate"
    done
    if [ -f "$MURKMOOR_BUILD_DIR/CMakeCache.txt" ] && [ -n "$stamp" ] && [ -z "$(find "$MURKMOOR_ROOT" \
            \( -path "$MURKMOOR_BUILD_DIR" -o -name 'build*' -o -name .git \) -prune \
            -o \( -name CMakeLists.txt -o -name '*.cmake' \) -newer "$stamp" -print -quit)" ]; then
        return
    fi
    mkdir -p "$MURKMOOR_BUILD_DIR"
    if ! murkmoor_configure >"$log" 2>&1; then
        cat "$log" >&2
        return 1
    fi
}

murkmoor_step "Building the plug-in and murkmoor-render"
configure_if_needed
murkmoor_build --target MURKMOOR_VST3 murkmoor-render

# A DAW rescans a bundle that changed: install only when the build differs.
bundle="$MURKMOOR_BUILD_DIR/MURKMOOR_artefacts/Release/VST3/MURKMOOR.vst3"
destination="$HOME/.vst3"
if diff -rq "$bundle" "$destination/MURKMOOR.vst3" >/dev/null 2>&1; then
    murkmoor_step "$destination/MURKMOOR.vst3 is up to date"
else
    mkdir -p "$destination"
    rm -rf "$destination/MURKMOOR.vst3"
    cp -R "$bundle" "$destination/"
    murkmoor_step "Installed $destination/MURKMOOR.vst3"
fi

# A first listen without a DAW: the built-in demo phrase through the plug-in just built.
murkmoor_step "Rendering the demo phrase"
"$MURKMOOR_BUILD_DIR/tools/murkmoor-render/murkmoor-render" --quiet
murkmoor_step "Rendered $PWD/murkmoor-demo.wav and its picture $PWD/murkmoor-demo.png"
