#!/usr/bin/env bash
# Unpacks JUCE 8.0.6 from Debian 13's source package into a cache outside the
# checkout, so every clone reuses the same tree. Prints the tree's path last.
set -euo pipefail

JUCE_VERSION="8.0.6+ds-2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=cache.sh
. "$here/cache.sh"
# shellcheck source=apt-trixie.sh
. "$here/apt-trixie.sh"

cache_root="$MURKMOOR_CACHE_DIR"
tree="$cache_root/juce-8.0.6"

complete() { [ -f "$tree/CMakeLists.txt" ] && [ -f "$tree/.murkmoor-complete" ]; }

if complete; then
    echo "$tree"
    exit 0
fi

murkmoor_lock_cache
if complete; then # another clone unpacked it meanwhile
    echo "$tree"
    exit 0
fi

work="$cache_root/juce-download"
rm -rf "$work" "$tree"
mkdir -p "$work"
trixie_apt_update "$cache_root/apt-trixie" >&2
(cd "$work" && trixie_apt "$cache_root/apt-trixie" source --download-only "juce=$JUCE_VERSION") >&2
(cd "$work" && dpkg-source -x "juce_${JUCE_VERSION}.dsc" "$tree") >&2
touch "$tree/.murkmoor-complete"
rm -rf "$work"
echo "$tree"
