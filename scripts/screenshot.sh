#!/usr/bin/env bash
# Takes screenshots of the loader's real windows under Xvfb, at 96 dpi and at a scale factor of 2:
# docs/window.png and docs/window-2x.png, the loader's window; docs/station.png and
# docs/station-2x.png, the station with a batch of simulated kits under way; docs/station-30.png,
# the station at its first size after a class's batch of thirty simulated kits, three of them
# failed. The station's settings and kept reports go to a folder of the script's own. Needs the
# build from ./run.sh or ./test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages xvfb xauth xdotool imagemagick x11-utils binutils
binary=build/src/bellorin
kitsim=build/tools/kit/kitsim
[ -x "$binary" ] && [ -x "$kitsim" ] || cmake --build build --target bellorin kitsim

# scale, output, the window's title, seconds to wait once it shows, what to press then (or ""),
# the program's arguments
shoot() {
    local scale=$1 output=$2 title=$3 wait=$4 keys=$5
    shift 5
    local display=:$((90 + RANDOM % 100))
    Xvfb "$display" -screen 0 2048x1536x24 -dpi 96 -nolisten tcp &
    local xvfb=$!
    trap 'kill $xvfb 2>/dev/null || true; trap - RETURN' RETURN
    for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
    DISPLAY=$display QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" "$binary" "$@" &
    local app=$!
    local window=""
    for _ in $(seq 100); do
        window=$(DISPLAY=$display xdotool search --name "^$title\$" 2>/dev/null | head -1) &&
            [ -n "$window" ] && break
        sleep 0.1
    done
    [ -n "$window" ] || { echo "the window did not appear" >&2; kill $app; return 1; }
    sleep 1
    if [ -n "$keys" ]; then
        DISPLAY=$display xdotool windowfocus --sync "$window" key "$keys"
    fi
    sleep "$wait"
    DISPLAY=$display import -window "$window" "$output"
    echo "$output: $(DISPLAY=$display xdotool getwindowname "$window"), $(identify -format '%wx%h' "$output")"
    kill $app
}

# Four kits as a classroom's adapters: a Mega32 in block mode, done first; a Mega16, a Mega8 and a
# Mega32 a byte at a time, under way. The file: 6 KiB of random bytes.
station() { # scale, output
    local dir
    dir=$(mktemp -d /tmp/kits.XXXX)
    head -c 6144 /dev/urandom >"$dir/lesson.bin"
    objcopy -I binary -O ihex "$dir/lesson.bin" "$dir/lesson.hex"
    "$kitsim" --kits 4 --paced --chip mega32,mega16,mega8,mega32 --block 128,0,0,0 \
        --usb 1 --link "$dir/ttyUSB" >/dev/null &
    local sim=$!
    for _ in $(seq 50); do [ -e "$dir/ttyUSB4" ] && break; sleep 0.1; done
    BELLORIN_DEVICE_FOLDER=$dir shoot "$1" "$2" 'vostel kit station' 9 alt+f \
        --station --all "$dir/lesson.hex"
    kill $sim
    wait $sim 2>/dev/null || true
    rm -rf "$dir"
}

# Thirty kits as a class's adapters: 27 that take the file, two that answer nothing and one
# that stops answering during the writes. The file: 6 KiB of random bytes.
station30() { # output
    local dir
    dir=$(mktemp -d /tmp/kits.XXXX)
    head -c 6144 /dev/urandom >"$dir/lesson.bin"
    objcopy -I binary -O ihex "$dir/lesson.bin" "$dir/lesson.hex"
    local sims=()
    "$kitsim" --kits 27 --chip mega32 --block 128 --usb 1 --link "$dir/ttyUSB" >/dev/null &
    sims+=($!)
    "$kitsim" --kits 2 --fault silent:s --link "$dir/ttyACM" >/dev/null &
    sims+=($!)
    "$kitsim" --chip mega16 --fault silent:c:40 --link "$dir/ttyUSB28" >/dev/null &
    sims+=($!)
    for _ in $(seq 50); do
        [ -e "$dir/ttyUSB27" ] && [ -e "$dir/ttyACM2" ] && [ -e "$dir/ttyUSB28" ] && break
        sleep 0.1
    done
    BELLORIN_DEVICE_FOLDER=$dir shoot 1 "$1" 'vostel kit station' 12 alt+f \
        --station --all "$dir/lesson.hex"
    kill "${sims[@]}"
    wait "${sims[@]}" 2>/dev/null || true
    rm -rf "$dir"
}

# Never the user's settings and lesson reports.
home=$(mktemp -d /tmp/screenshot-home.XXXX)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data

mkdir -p docs
shoot 1 docs/window.png 'vostel programmloader' 0 ""
shoot 2 docs/window-2x.png 'vostel programmloader' 0 ""
station 1 docs/station.png
station 2 docs/station-2x.png
station30 docs/station-30.png
