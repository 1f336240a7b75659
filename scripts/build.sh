#!/usr/bin/env bash
# Builds MURKMOOR.vst3 and MURKMOOR.lv2, installs them into ~/.vst3 and ~/.lv2, setting up the machine first,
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

murkmoor_step "Building the plug-in (VST3 and LV2) and murkmoor-render"
configure_if_needed
murkmoor_build --target MURKMOOR_VST3 MURKMOOR_LV2 murkmoor-render

# install_if_changed BUNDLE FOLDER: copies BUNDLE into FOLDER unless the copy
# there is the same, since a DAW rescans a bundle that changed.
install_if_changed() {
    local bundle="$1" folder="$2" name
    name=$(basename "$bundle")
    if diff -rq "$bundle" "$folder/$name" >/dev/null 2>&1; then
        murkmoor_step "$folder/$name is up to date"
        return
    fi
    mkdir -p "$folder"
    rm -rf "${folder:?}/$name"
    cp -R "$bundle" "$folder/"
    murkmoor_step "Installed $folder/$name"
}

install_if_changed "$MURKMOOR_BUILD_DIR/MURKMOOR_artefacts/Release/VST3/MURKMOOR.vst3" "$HOME/.vst3"
install_if_changed "$MURKMOOR_BUILD_DIR/MURKMOOR_artefacts/Release/LV2/MURKMOOR.lv2" "$HOME/.lv2"

# A first listen without a DAW: the built-in demo phrase through the plug-in just built.
murkmoor_step "Rendering the demo phrase"
"$MURKMOOR_BUILD_DIR/tools/murkmoor-render/murkmoor-render" --quiet
murkmoor_step "Rendered $PWD/murkmoor-demo.wav and its picture $PWD/murkmoor-demo.png"
