# The per-user cache that every clone shares: JUCE's tree, the VST3
# validator, the private apt lists, the Debian 13 root. Sourced, not run.
#
# MURKMOOR_CACHE names it; otherwise $XDG_CACHE_HOME/murkmoor or
# ~/.cache/murkmoor (cmake/Cache.cmake finds the same folder).

MURKMOOR_CACHE_DIR="${MURKMOOR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/murkmoor}"

# Holds the cache's lock on file descriptor 9 until the calling script exits:
# clones setting up at the same time fill the cache one after the other, so
# none deletes or unpacks a tree that another is reading or writing.
murkmoor_lock_cache() {
    mkdir -p "$MURKMOOR_CACHE_DIR"
    exec 9>"$MURKMOOR_CACHE_DIR/cache.lock"
    if ! flock -n 9; then
        echo "waiting for another setup to finish with $MURKMOOR_CACHE_DIR" >&2
        flock 9
    fi
}
