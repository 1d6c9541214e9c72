#!/usr/bin/env bash
# Installs what is missing, builds the loader and starts it.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target bellorin kitsim

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "There is no display to show the loader's window on (neither DISPLAY nor WAYLAND_DISPLAY"
    echo "is set). Start it from a desktop session, or under Xvfb: xvfb-run ./run.sh"
    exit 1
fi
exec build/src/bellorin "$@"
