#!/usr/bin/env bash
# Takes a screenshot of the loader's real window under Xvfb: docs/window.png at 96 dpi and
# docs/window-2x.png at a scale factor of 2. Needs the build from ./run.sh or ./test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages xvfb xauth xdotool imagemagick x11-utils
binary=build/src/bellorin
[ -x "$binary" ] || cmake --build build --target bellorin

shoot() { # scale, output
    local display=:$((90 + RANDOM % 100))
    Xvfb "$display" -screen 0 1024x768x24 -dpi 96 -nolisten tcp &
    local xvfb=$!
    trap 'kill $xvfb 2>/dev/null || true' RETURN
    for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
    DISPLAY=$display QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$1" "$binary" &
    local app=$!
    local window=""
    for _ in $(seq 100); do
        window=$(DISPLAY=$display xdotool search --name '^vostel programmloader$' 2>/dev/null |
            head -1) && [ -n "$window" ] && break
        sleep 0.1
    done
    [ -n "$window" ] || { echo "the window did not appear" >&2; kill $app; return 1; }
    sleep 1
    DISPLAY=$display import -window "$window" "$2"
    echo "$2: $(DISPLAY=$display xdotool getwindowname "$window"), $(identify -format '%wx%h' "$2")"
    kill $app
}

mkdir -p docs
shoot 1 docs/window.png
shoot 2 docs/window-2x.png
