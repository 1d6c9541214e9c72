# Sourced. private_namespace SCRIPT ARGS...: runs the rest of SCRIPT only in a mount namespace that
# it made itself, so that what it mounts there (/dev/null over the serial devices) never reaches
# the session's own namespace or the host's. The first time it re-runs SCRIPT under
# `unshare --mount` with a marker: the namespace it came from. In the re-run it goes on only if it
# can tell that it is in another one than that, which is still its parent's; and, where the first
# process's namespace can be read, another one than that too. Whatever it cannot read, it takes
# for the worst: it stops. Needs root for unshare; without it, exit 77 (skipped).
#
# BELLORIN_HOST_NAMESPACE stands in for /proc/1/ns/mnt in the guard's own test, and only there.
private_namespace() {
    local came_from=${BELLORIN_PRIVATE_NAMESPACE:-}
    local own
    own=$(readlink /proc/self/ns/mnt) || true
    if [ -z "$came_from" ]; then
        [ -n "$own" ] || { echo "cannot tell which mount namespace this is: not going on" >&2; exit 1; }
        [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null ||
            { echo "needs root and unshare for a private mount namespace" >&2; exit 77; }
        BELLORIN_PRIVATE_NAMESPACE=$own exec unshare --mount --propagation private "$@"
    fi
    local parent host
    parent=$(readlink "/proc/$PPID/ns/mnt") || true
    host=$(readlink "${BELLORIN_HOST_NAMESPACE:-/proc/1/ns/mnt}") || true
    if [ -z "$own" ] || [ "$parent" != "$came_from" ] || [ "$own" = "$came_from" ] ||
        [ "$own" = "$host" ]; then
        echo "not in a mount namespace made for this run (here '$own', came from '$came_from'," \
            "parent '$parent', first process '${host:-unreadable}'): not going on" >&2
        exit 1
    fi
    # Another script started from here makes a namespace of its own again.
    unset BELLORIN_PRIVATE_NAMESPACE
}
