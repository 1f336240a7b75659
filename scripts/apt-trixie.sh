# Private apt configuration for Debian 13 ("trixie") packages: source
# packages, and binary ones that are only unpacked, never installed.
# The mirror is read from this machine's own apt configuration and never written down.
# Sourced by the fetch scripts; defines trixie_apt_update and trixie_apt.

apt_mirror() {
    local uri=""
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
    fi
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
    fi
    if [ -z "$uri" ]; then
        echo "error: no Debian mirror found in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list" >&2
        return 1
    fi
    echo "$uri"
}

# trixie_apt CACHE ARGS...: apt-get with its lists and cache kept in CACHE.
trixie_apt() {
    local cache="$1"; shift
    apt-get -o Dir::Etc::SourceList="$cache/sources.list" \
            -o Dir::Etc::SourceParts=/dev/null \
            -o Dir::State::Lists="$cache/lists" \
            -o Dir::Cache="$cache/cache" \
            -o APT::Sandbox::User=root \
            "$@"
}

# trixie_apt_update CACHE [deb-src|deb]: a list of Debian 13's source
# packages (the default) or binary ones in CACHE, brought up to date.
trixie_apt_update() {
    local cache="$1" kind="${2:-deb-src}" mirror
    mirror=$(apt_mirror)
    mkdir -p "$cache/lists/partial" "$cache/cache/archives/partial"
    echo "$kind $mirror trixie main" > "$cache/sources.list"
    trixie_apt "$cache" update
}
