#!/usr/bin/env bash
# Checks that every C++ file of the tree is laid out as .clang-format says.
# One clang-format version decides (they format differently): the one the
# Debian 12 package list installs. Where it is absent the check says so and
# exits 77, which ctest reports as skipped.
#
#   scripts/check-format.sh          report the files that differ
#   scripts/check-format.sh --fix    rewrite them
set -euo pipefail

version=14
formatter="clang-format-$version"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if ! command -v "$formatter" >/dev/null; then
    echo "format check skipped: $formatter is not installed (the layout is pinned to clang-format $version, which Debian 12 ships; other versions format differently)"
    exit 77
fi

cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
    mapfile -t files < <(find source tests bench tools \( -name '*.cpp' -o -name '*.h' \) | sort)
fi

if [ "${1:-}" = --fix ]; then
    "$formatter" -i -- "${files[@]}"
    echo "formatted ${#files[@]} files with $formatter"
    exit 0
fi

if ! "$formatter" --dry-run --Werror -- "${files[@]}"; then
    echo "some files differ from .clang-format's layout: run scripts/check-format.sh --fix" >&2
    exit 1
fi
echo "all ${#files[@]} C++ files follow .clang-format ($formatter)"
