#!/usr/bin/env bash
# Runs the README's two commands on a fresh Debian 13 ("trixie") as a new user
# would: builds a minimal Debian 13 root with debootstrap (once, then reused),
# clones this checkout's current commit into it and runs ./scripts/build.sh,
# then ./scripts/test.sh inside, printing the time of each. Run as root.
#
#   scripts/debian13-check.sh [options]            the two commands in a fresh clone
#   scripts/debian13-check.sh [options] --run CMD  CMD in the root's clone (cloned if missing)
#   scripts/debian13-check.sh [options] --shell    an interactive shell there
#
# Options:
#   --root DIR   where the root lives (default: ~/.cache/murkmoor/debian13-root)
#   --fresh      delete the root and build it again
#   --jobs N     MURKMOOR_JOBS inside the root (default: this machine's cores)
#
# MURKMOOR_JUCE_ROUTE=source (or =package), when set, is passed to the commands.
#
# The mirror comes from this machine's apt configuration. /proc, /sys, /dev,
# /dev/pts and /dev/shm are mounted into the root while it is used (the build,
# the tests and Xvfb need them) and unmounted on every exit.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
checkout="$(cd "$here/.." && pwd)"
# shellcheck source=cache.sh
. "$here/cache.sh"
# shellcheck source=apt-trixie.sh
. "$here/apt-trixie.sh"

root="$MURKMOOR_CACHE_DIR/debian13-root"
fresh=0
jobs="${MURKMOOR_JOBS:-$(nproc)}"
mode=check
run_cmd=()

usage() { sed -n '2,20s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
fail() { echo "debian13-check: $*" >&2; exit 1; }

while [ $# -gt 0 ]; do
    case "$1" in
        --root) [ $# -ge 2 ] || fail "--root needs a folder"; root="$2"; shift 2 ;;
        --fresh) fresh=1; shift ;;
        --jobs) [ $# -ge 2 ] || fail "--jobs needs a number"; jobs="$2"; shift 2 ;;
        --shell) mode=shell; shift ;;
        --run) shift; [ $# -ge 1 ] || fail "--run needs a command"; mode=run; run_cmd=("$@"); break ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; fail "unknown option '$1'" ;;
    esac
done
case "$jobs" in '' | *[!0-9]* | 0) fail "--jobs takes a positive number, not '$jobs'" ;; esac

[ "$(id -u)" -eq 0 ] || fail "must run as root (debootstrap, chroot and mount need it); try: sudo $0 $*"
for tool in chroot mount umount git flock; do
    command -v "$tool" >/dev/null || fail "'$tool' is missing"
done
if ! command -v debootstrap >/dev/null; then
    command -v apt-get >/dev/null || fail "debootstrap is missing; install it with your system's package manager"
    echo "debian13-check: installing debootstrap" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap >&2 \
        || fail "could not install debootstrap (is another apt-get running? try again)"
fi
mirror=$(apt_mirror) || fail "no Debian mirror in this machine's apt configuration"

mkdir -p "$(dirname "$root")"
root="$(cd "$(dirname "$root")" && pwd)/$(basename "$root")"
[ "$root" != / ] || fail "refusing to use / as the root"

# One user of a root at a time: two runs must not mount or delete under each other.
exec 8>"$root.lock"
flock -n 8 || fail "another run is using $root (lock $root.lock)"

mounted_under() { awk -v r="$1" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts; }

mounts=()
unmount_all() {
    local i
    for (( i = ${#mounts[@]} - 1; i >= 0; i-- )); do
        umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" \
            || echo "debian13-check: could not unmount ${mounts[i]}" >&2
    done
    mounts=()
}
on_exit() {
    local status=$?
    unmount_all
    exit "$status"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

mount_into() { # mount_into TARGET MOUNT-ARGS...
    local target="$root$1"; shift
    mkdir -p "$target"
    mount "$@" "$target"
    mounts+=("$target")
}

seconds() { echo "$(( $(date +%s) - $1 )) s"; }
times=()

if [ "$fresh" -eq 1 ] && [ -e "$root" ]; then
    # A bind-mounted /dev left over from a killed run would be deleted with the root.
    [ -z "$(mounted_under "$root")" ] || fail "something is still mounted under $root:
$(mounted_under "$root")"
    echo "debian13-check: deleting $root" >&2
    rm -rf "$root"
fi

if [ ! -f "$root/.murkmoor-complete" ]; then
    [ -z "$(mounted_under "$root.partial")" ] || fail "something is still mounted under $root.partial"
    rm -rf "$root" "$root.partial"
    echo "debian13-check: building a Debian 13 root in $root" >&2
    start=$(date +%s)
    debootstrap --variant=minbase --include=ca-certificates,git trixie "$root.partial" "$mirror" >&2
    mv "$root.partial" "$root"
    touch "$root/.murkmoor-complete"
    times+=("debootstrap: $(seconds "$start")")
fi

# The root's apt sources and name resolution follow this machine's, as of now.
printf 'deb %s trixie main\ndeb %s trixie-updates main\n' "$mirror" "$mirror" > "$root/etc/apt/sources.list"
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

mount_into /proc -t proc proc
mount_into /sys -t sysfs sysfs
mount_into /dev --bind /dev
mount_into /dev/pts --bind /dev/pts
mount_into /dev/shm -t tmpfs -o mode=1777,nosuid,nodev tmpfs

clone=/root/murkmoor
# Of this shell's environment only the choice of JUCE's route goes inside.
passed=()
if [ -n "${MURKMOOR_JUCE_ROUTE:-}" ]; then
    passed+=(MURKMOOR_JUCE_ROUTE="$MURKMOOR_JUCE_ROUTE")
fi
inside() { # inside COMMAND...: run in the root's clone as root with a clean environment
    chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 TERM="${TERM:-dumb}" MURKMOOR_JOBS="$jobs" "${passed[@]}" \
        /bin/bash -c 'cd "$0" && exec "$@"' "$clone" "$@"
}

commit=$(git -C "$checkout" rev-parse HEAD)
make_clone() {
    if [ -n "$(git -C "$checkout" status --porcelain --untracked-files=no)" ]; then
        echo "debian13-check: note: uncommitted changes in $checkout are not in the clone" >&2
    fi
    rm -rf "$root$clone"
    git clone --quiet --no-local --no-checkout "$checkout" "$root$clone"
    git -C "$root$clone" checkout --quiet --detach "$commit"
    echo "debian13-check: cloned $commit into $root$clone" >&2
}

case "$mode" in
    shell | run)
        [ -d "$root$clone/.git" ] || make_clone
        if [ "$mode" = shell ]; then
            inside /bin/bash -i
        else
            inside "${run_cmd[@]}"
        fi
        ;;
    check)
        make_clone
        for command in ./scripts/build.sh ./scripts/test.sh; do
            echo "debian13-check: running $command in Debian 13" >&2
            start=$(date +%s)
            if ! inside "$command"; then
                times+=("$command: failed after $(seconds "$start")")
                printf 'debian13-check: %s\n' "${times[@]}" >&2
                exit 1
            fi
            times+=("$command: $(seconds "$start")")
        done
        printf 'debian13-check: %s\n' "${times[@]}" >&2
        echo "debian13-check: both commands passed on Debian 13 ($(inside cat /etc/debian_version))" >&2
        ;;
esac
