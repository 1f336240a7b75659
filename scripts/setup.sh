#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12
# ("bookworm") or 13 ("trixie") machine, then makes sure JUCE is there: on
# Debian 13 Debian's own JUCE packages, on Debian 12 the tree unpacked from
# Debian 13's source package into the cache. Safe to run again: it only
# installs what is missing.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# What both releases need under the same names: the tool chain, JUCE's Linux
# dependencies, lilv for the LV2 bundle's tests, the test and benchmark
# libraries, MPFR for the exact-rounding proofs, and the virtual display with
# a font for the editor's tests.
packages=(
    build-essential cmake pkg-config ccache git
    libasound2-dev libfreetype-dev libfontconfig-dev libx11-dev libxrandr-dev
    libxinerama-dev libxcursor-dev libxext-dev libjpeg-dev libpng-dev zlib1g-dev
    libflac-dev libvorbis-dev libgl-dev
    liblilv-dev lilv-utils lv2-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libmpfr-dev libgmp-dev
    xvfb xauth fontconfig fonts-dejavu-core
)
# Both releases name these packages alike but for the second compiler (the
# Clang build of the test command: scripts/clang.sh) and the formatter that the
# format check pins (Debian 13 has no clang-format 14: the check is skipped
# there); any other release gets a best effort.
case "$MURKMOOR_RELEASE" in
    bookworm) packages+=(clang-14 clang-format-14) ;; # the format check pins clang-format 14
    trixie) packages+=(clang-19) ;;
    *) packages+=(clang-14)
       echo "setup: $MURKMOOR_RELEASE_NAME is neither Debian 12 (bookworm) nor 13 (trixie);" \
            "trying the packages of Debian 12 and JUCE from the source package" >&2 ;;
esac
case "$MURKMOOR_JUCE_ROUTE" in
    # dpkg-source unpacks JUCE's source package into the cache.
    source) packages+=(dpkg-dev) ;;
    # JUCE's modules with its CMake package and juceaide, as Debian built them.
    package) packages+=(juce-modules-source) ;;
esac

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    echo "setup: this script installs with apt-get on Debian 12 or 13; install by hand: ${packages[*]}" >&2
    exit 1
fi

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

if [ "$MURKMOOR_JUCE_ROUTE" = source ]; then
    "$MURKMOOR_ROOT/scripts/fetch-juce.sh" >/dev/null
fi
