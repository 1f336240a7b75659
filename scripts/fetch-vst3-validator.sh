#!/usr/bin/env bash
# Builds Steinberg's VST3 validator from Debian 13's vst3sdk source package
# into a cache outside the checkout, so every clone reuses the same binary.
# Prints the validator's path last.
set -euo pipefail

SDK_VERSION="3.7.10.14+~4.13.3-4"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=cache.sh
. "$here/cache.sh"

cache_root="$MURKMOOR_CACHE_DIR"
home="$cache_root/vst3-validator-3.7.10"
validator="$home/validator"

if [ -x "$validator" ] && [ -f "$home/.murkmoor-complete" ]; then
    echo "$validator"
    exit 0
fi

# shellcheck source=apt-trixie.sh
. "$here/apt-trixie.sh"

# Several clones on one machine share the cache: one builds, the others wait for it.
murkmoor_lock_cache
if [ -x "$validator" ] && [ -f "$home/.murkmoor-complete" ]; then
    echo "$validator"
    exit 0
fi

work="$cache_root/vst3sdk-download"
rm -rf "$work" "$home"
mkdir -p "$work/files" "$work/sdk"
trixie_apt_update "$cache_root/apt-trixie" >&2

# The file list with the hashes of the signed source index, taken while the
# folder is still empty (apt lists only the files it has yet to fetch).
(cd "$work/files" && trixie_apt "$cache_root/apt-trixie" source --print-uris "vst3sdk=$SDK_VERSION") \
    | grep "^'" > "$work/uris"

# The mirror serves this revision's upstream tarballs but not its .dsc or
# .debian.tar.xz, so apt-get fails after the tarballs arrive. Only the
# tarballs are needed; the checks below decide whether we have them.
if ! (cd "$work/files" && trixie_apt "$cache_root/apt-trixie" source --download-only "vst3sdk=$SDK_VERSION") >&2; then
    echo "fetch-vst3-validator: apt-get source reported missing files; checking the upstream tarballs" >&2
fi

tarballs=()
while read -r _uri name _size hash; do
    case "$name" in
        *.orig.tar.* | *.orig-*.tar.*) ;;
        *) continue ;;
    esac
    file="$work/files/$name"
    if [ ! -f "$file" ]; then
        echo "fetch-vst3-validator: $name did not arrive" >&2
        exit 1
    fi
    case "$hash" in
        SHA256:*) actual=$(sha256sum "$file" | cut -d' ' -f1) ;;
        SHA512:*) actual=$(sha512sum "$file" | cut -d' ' -f1) ;;
        *) echo "fetch-vst3-validator: no usable hash for $name ($hash)" >&2; exit 1 ;;
    esac
    if [ "$actual" != "${hash#*:}" ]; then
        echo "fetch-vst3-validator: checksum mismatch for $name" >&2
        exit 1
    fi
    tarballs+=("$name")
done < "$work/uris"

if [ ${#tarballs[@]} -ne 6 ]; then
    echo "fetch-vst3-validator: expected 6 upstream tarballs, the index lists ${#tarballs[@]}" >&2
    exit 1
fi

# The SDK comes split by submodule: the top level, then one tarball per folder.
for name in "${tarballs[@]}"; do
    case "$name" in
        *.orig.tar.*) dest="$work/sdk" ;;
        *)
            part="${name##*.orig-}"
            part="${part%%.tar.*}"
            [ "$part" = public-sdk ] && part=public.sdk
            dest="$work/sdk/$part"
            ;;
    esac
    mkdir -p "$dest"
    tar -xf "$work/files/$name" --strip-components=1 -C "$dest"
done

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S "$work/sdk" -B "$work/build" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
    -DSMTG_ENABLE_VSTGUI_SUPPORT=OFF \
    -DSMTG_ENABLE_VST3_PLUGIN_EXAMPLES=OFF \
    -DSMTG_ENABLE_VST3_HOSTING_EXAMPLES=OFF \
    -DSMTG_RUN_VST_VALIDATOR=OFF \
    -DSMTG_CREATE_PLUGIN_LINK=OFF \
    -DSMTG_CREATE_MODULE_INFO=OFF >&2
cmake --build "$work/build" --target validator --parallel "${MURKMOOR_JOBS:-$(nproc)}" >&2

mkdir -p "$home"
cp "$work/build/bin/Release/validator" "$validator"
touch "$home/.murkmoor-complete"
rm -rf "$work"
echo "$validator"
