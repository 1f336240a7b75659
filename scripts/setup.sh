#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine,
# then makes sure the JUCE tree is in the cache. Safe to run again: it only
# installs what is missing.
set -euo pipefail

packages=(
    build-essential cmake pkg-config ccache dpkg-dev git
    libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev
    libxinerama-dev libxcursor-dev libxext-dev libjpeg-dev libpng-dev zlib1g-dev
    libflac-dev libvorbis-dev libgl-dev
    liblilv-dev lilv-utils lv2-dev
    libmpfr-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth fontconfig fonts-dejavu-core
    clang-14
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}" >&2
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "setup: need root or sudo to install: ${missing[*]}" >&2
            exit 1
        fi
        sudo_cmd=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -q >&2
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/fetch-juce.sh" >/dev/null
