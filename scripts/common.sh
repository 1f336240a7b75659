# Shared by the build and test commands: paths, parallelism and the
# configure step. Sourced, not run.

MURKMOOR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MURKMOOR_BUILD_DIR="${MURKMOOR_BUILD_DIR:-$MURKMOOR_ROOT/build}"
MURKMOOR_JOBS="${MURKMOOR_JOBS:-$(nproc)}"

# JUCE configures its helper tool with a nested build; let that use every core too.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$MURKMOOR_JOBS}"
# Let ccache reuse objects between clones and build folders.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-/}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

murkmoor_configure() {
    cmake -S "$MURKMOOR_ROOT" -B "$MURKMOOR_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release "$@"
}

murkmoor_build() {
    cmake --build "$MURKMOOR_BUILD_DIR" --parallel "$MURKMOOR_JOBS" "$@"
}

murkmoor_step() {
    printf '\n==> %s\n' "$*" >&2
}
