#!/usr/bin/env bash
# The Wine checks' guard (private-namespace.sh): it goes on only in a mount namespace it made
# itself, also where the first process's namespace cannot be read, and refuses otherwise. Run as
# it runs there: a script that sources it, here this one with --probe, which only says where it
# ended up. Exit 77 (skipped) without root or unshare.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/private-namespace.sh"

if [ "${1:-}" = --probe ]; then
    private_namespace "$0" --probe
    echo "inside $(readlink /proc/self/ns/mnt)"
    exit 0
fi

[ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null || { echo "needs root and unshare"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ours=$(readlink /proc/self/ns/mnt)
ln -s "$ours" "$work/shared"  # a first process in our namespace, as a link names it
unreadable=$work/none          # a first process whose namespace cannot be read
passed=0
failed=0

# name, whether it went as expected (1 or 0), the exit status, what it said
report() {
    if [ "$2" -eq 1 ]; then
        passed=$((passed + 1))
        echo "ok    $1"
    else
        failed=$((failed + 1))
        echo "FAIL  $1 (exit $3)"
        sed 's/^/      /' <<<"$4"
    fi
}

# name | first process's namespace | marker ('-': none) | expected: inside, or refused
rows=(
    "no marker, the first process unreadable: re-runs itself in a namespace of its own|$unreadable|-|inside"
    "no marker, the first process in ours: re-runs itself in a namespace of its own|$work/shared|-|inside"
    "a marker of this very namespace, the first process unreadable: refuses|$unreadable|$ours|refused"
    "a marker of this very namespace, the first process in ours: refuses|$work/shared|$ours|refused"
    "a marker of another namespace, the first process unreadable: refuses|$unreadable|mnt:[1]|refused"
)
for row in "${rows[@]}"; do
    IFS='|' read -r name host marker expected <<<"$row"
    status=0
    if [ "$marker" = - ]; then
        said=$(BELLORIN_HOST_NAMESPACE=$host "$0" --probe 2>&1) || status=$?
    else
        said=$(BELLORIN_HOST_NAMESPACE=$host BELLORIN_PRIVATE_NAMESPACE=$marker "$0" --probe 2>&1) ||
            status=$?
    fi
    case $expected in
    inside) [ "$status" -eq 0 ] && grep -q '^inside mnt:' <<<"$said" && ! grep -qxF "inside $ours" <<<"$said" ;;
    refused) [ "$status" -eq 1 ] && ! grep -q '^inside' <<<"$said" && grep -q 'not going on' <<<"$said" ;;
    esac && ok=1 || ok=0
    report "$name" "$ok" "$status" "$said"
done

# A namespace made by an unshare of another's that the first process shares: refused, though the
# marker and the parent agree.
status=0
said=$(BELLORIN_PRIVATE_NAMESPACE=$ours unshare --mount --propagation private bash -c \
    'ln -s "$(readlink /proc/self/ns/mnt)" "$1/inner" && BELLORIN_HOST_NAMESPACE=$1/inner exec "$2" --probe' \
    - "$work" "$0" 2>&1) || status=$?
[ "$status" -eq 1 ] && ! grep -q '^inside' <<<"$said" && ok=1 || ok=0
report "a namespace the first process shares: refuses" "$ok" "$status" "$said"

echo "private namespace guard: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
