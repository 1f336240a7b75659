# The second compiler: the plug-in, its unit tests and its hosted tests built
# with Clang in a build folder of their own, to catch code that only one
# compiler takes and arithmetic that only one compiler gets right.
# Sourced after common.sh, not run.
#
# MURKMOOR_CLANG_BUILD_DIR chooses the folder (default: build-clang beside the
# main build folder); MURKMOOR_CLANG_VERSION a Clang other than the release's.

MURKMOOR_CLANG_BUILD_DIR="${MURKMOOR_CLANG_BUILD_DIR:-$(dirname "$MURKMOOR_BUILD_DIR")/build-clang}"

# The Clang that the Debian release ships (12: clang-14, 13: clang-19); on any
# other system the newest clang++-N installed.
murkmoor_clang_version() {
    if [ -n "${MURKMOOR_CLANG_VERSION:-}" ]; then
        echo "$MURKMOOR_CLANG_VERSION"
        return
    fi
    local release=""
    if [ -r /etc/os-release ]; then
        release=$(. /etc/os-release && echo "${ID:-}-${VERSION_ID:-}")
    fi
    case "$release" in
        debian-12) echo 14 ;;
        debian-13) echo 19 ;;
        *) compgen -c clang++- | sed -n 's/^clang++-\([0-9][0-9]*\)$/\1/p' | sort -n | tail -1 ;;
    esac
}

# Configures, builds and runs the tests labelled unit and hosted with Clang:
# the classes, the chain's bits, the reliability checks and the real-time
# rules, on the plug-in's code and through its bundle.
# The sanitizer builds and the exhaustive proofs of the vectorised math run in
# the main build only, which keeps this second build short.
murkmoor_clang_tests() {
    local version
    version=$(murkmoor_clang_version)
    if [ -z "$version" ] || ! command -v "clang++-$version" >/dev/null; then
        echo "clang: clang++-${version:-N} is not installed (Debian package clang-${version:-N})" >&2
        return 1
    fi

    CC="clang-$version" CXX="clang++-$version" \
        cmake -S "$MURKMOOR_ROOT" -B "$MURKMOOR_CLANG_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release
    # A folder configured before with another compiler keeps it; say so rather than test the wrong one.
    local configured
    configured=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$MURKMOOR_CLANG_BUILD_DIR/CMakeCache.txt")
    case "$configured" in
        *clang++-"$version") ;;
        *)
            echo "clang: $MURKMOOR_CLANG_BUILD_DIR is configured with $configured; remove it to build with clang++-$version" >&2
            return 1 ;;
    esac

    cmake --build "$MURKMOOR_CLANG_BUILD_DIR" --parallel "$MURKMOOR_JOBS" --target \
        murkmoor_tests murkmoor_chain_tests murkmoor_reliability_tests murkmoor_realtime_tests \
        murkmoor_host_tests murkmoor_host_realtime_tests
    xvfb-run -a ctest --test-dir "$MURKMOOR_CLANG_BUILD_DIR" --output-on-failure --parallel "$MURKMOOR_JOBS" \
        --label-regex '^(unit|hosted)$'
}
