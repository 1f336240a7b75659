#!/usr/bin/env bash
# Unpacks Debian 13's Dragonfly Hall Reverb VST3 (package dragonfly-reverb-vst3)
# into the cache, without installing it: the plain hall reverb that the host
# benchmark times beside MURKMOOR. Prints the bundle's path.
set -euo pipefail
here="$(dirname "${BASH_SOURCE[0]}")"
. "$here/cache.sh"
. "$here/apt-trixie.sh"

murkmoor_lock_cache
root="$MURKMOOR_CACHE_DIR/dragonfly-reverb-vst3"
bundle="$root/usr/lib/vst3/DragonflyHallReverb.vst3"
if [ ! -d "$bundle" ]; then
    apt_cache="$MURKMOOR_CACHE_DIR/apt-trixie-binary"
    trixie_apt_update "$apt_cache" deb >&2
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    (cd "$work" && trixie_apt "$apt_cache" download dragonfly-reverb-vst3) >&2
    rm -rf "$root.partial"
    dpkg-deb -x "$work"/dragonfly-reverb-vst3_*.deb "$root.partial"
    rm -rf "$root"
    mv "$root.partial" "$root"
fi
if [ ! -d "$bundle" ]; then
    found=$(find "$root" -maxdepth 5 -name 'DragonflyHallReverb.vst3' -print -quit)
    [ -n "$found" ] || { echo "error: no DragonflyHallReverb.vst3 in $root" >&2; exit 1; }
    bundle="$found"
fi
echo "$bundle"
