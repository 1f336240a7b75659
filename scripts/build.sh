#!/usr/bin/env bash
# Builds MURKMOOR.vst3 and MURKMOOR.lv2, installs them into ~/.vst3 and ~/.lv2, setting up the machine first,
# then renders the demo phrase through it into the current folder.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

murkmoor_step "Setting up the machine"
"$MURKMOOR_ROOT/scripts/setup.sh"

murkmoor_step "Building the plug-in"
murkmoor_configure
murkmoor_build --target MURKMOOR_VST3 MURKMOOR_LV2

bundle="$MURKMOOR_BUILD_DIR/MURKMOOR_artefacts/Release/VST3/MURKMOOR.vst3"
destination="$HOME/.vst3"
mkdir -p "$destination"
rm -rf "$destination/MURKMOOR.vst3"
cp -R "$bundle" "$destination/"
murkmoor_step "Installed $destination/MURKMOOR.vst3"

mkdir -p "$HOME/.lv2"
rm -rf "$HOME/.lv2/MURKMOOR.lv2"
cp -R "$MURKMOOR_BUILD_DIR/MURKMOOR_artefacts/Release/LV2/MURKMOOR.lv2" "$HOME/.lv2/"
murkmoor_step "Installed $HOME/.lv2/MURKMOOR.lv2"

murkmoor_step "Building murkmoor-render"
murkmoor_build --target murkmoor-render

# A first listen without a DAW: the built-in demo phrase through the plug-in just built.
murkmoor_step "Rendering the demo phrase"
"$MURKMOOR_BUILD_DIR/tools/murkmoor-render/murkmoor-render" --quiet
murkmoor_step "Rendered $PWD/murkmoor-demo.wav and its picture $PWD/murkmoor-demo.png"
