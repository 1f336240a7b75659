# Shared by the build and test commands: paths, parallelism and the
# configure step. Sourced, not run.

MURKMOOR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MURKMOOR_BUILD_DIR="${MURKMOOR_BUILD_DIR:-$MURKMOOR_ROOT/build}"
MURKMOOR_JOBS="${MURKMOOR_JOBS:-$(nproc)}"

# JUCE configures its helper tool with a nested build; let that use every core too.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$MURKMOOR_JOBS}"
# The Debian release decides where JUCE comes from: Debian 13 ships JUCE 8.0.6
# as binary packages (modules, CMake package, juceaide); Debian 12 has none, so
# there JUCE is unpacked from Debian 13's source package into the cache.
# MURKMOOR_JUCE_ROUTE=source or =package overrides the choice.
MURKMOOR_RELEASE=unknown
MURKMOOR_RELEASE_NAME="this system"
if [ -r /etc/os-release ]; then
    MURKMOOR_RELEASE="$(. /etc/os-release && echo "${VERSION_CODENAME:-unknown}")"
    MURKMOOR_RELEASE_NAME="$(. /etc/os-release && echo "${PRETTY_NAME:-$MURKMOOR_RELEASE}")"
fi
case "$MURKMOOR_RELEASE" in
    trixie) _murkmoor_default_route=package ;;
    *) _murkmoor_default_route=source ;;
esac
MURKMOOR_JUCE_ROUTE="${MURKMOOR_JUCE_ROUTE:-$_murkmoor_default_route}"
case "$MURKMOOR_JUCE_ROUTE" in
    source | package) ;;
    *) echo "MURKMOOR_JUCE_ROUTE is '$MURKMOOR_JUCE_ROUTE'; use 'source' or 'package'" >&2; exit 1 ;;
esac

# Let ccache reuse objects between clones and build folders.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-/}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

murkmoor_configure() {
    local juce=(-DMURKMOOR_SYSTEM_JUCE=OFF)
    if [ "$MURKMOOR_JUCE_ROUTE" = package ]; then
        juce=(-DMURKMOOR_SYSTEM_JUCE=ON)
    fi
    cmake -S "$MURKMOOR_ROOT" -B "$MURKMOOR_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release "${juce[@]}" "$@"
}

murkmoor_build() {
    cmake --build "$MURKMOOR_BUILD_DIR" --parallel "$MURKMOOR_JOBS" "$@"
}

murkmoor_step() {
    printf '\n==> %s\n' "$*" >&2
}

# The benchmarks run pinned to one CPU (MURKMOOR_BENCH_CPU, default the last
# one) where taskset exists: sets the array murkmoor_pin to the prefix to run with.
murkmoor_bench_pin() {
    local cpu="${MURKMOOR_BENCH_CPU:-$(( $(nproc) - 1 ))}"
    murkmoor_pin=()
    if command -v taskset >/dev/null; then
        murkmoor_pin=(taskset -c "$cpu")
    fi
}
