#!/usr/bin/env bash
# The installed program as a person runs it: `cmake --install` into a scratch prefix, a real X
# server, the real bellorin, kitsim reached as COM1 through /dev/COM1, and the window driven by
# synthetic mouse and keys: choose "Mega16", load a file, press "Program", close the outcome box.
# The run counts as good when the kit's flash holds the file and the kit got the final "y", which
# the loader sends only after every word has read back equal.
# Usage: installed_run.sh BUILD_DIR KITSIM. Exit 77 (skipped) when not root or no X tools.
set -euo pipefail
build=$1
kitsim=$2

[ "$(id -u)" -eq 0 ] || { echo "needs root to make /dev/COM1"; exit 77; }
for tool in Xvfb xdotool xprop objcopy xdpyinfo desktop-file-validate appstreamcli man; do
    command -v $tool >/dev/null || { echo "needs $tool"; exit 77; }
done
[ -e /dev/COM1 ] && { echo "/dev/COM1 exists already; not touching it"; exit 77; }

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

wait_for() { # tries, command...
    local tries=$1
    shift
    for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}

echo "-- install"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
installed=(bin/bellorin share/applications/bellorin.desktop
    share/applications/bellorin-station.desktop
    share/metainfo/io.github.vostel.bellorin.metainfo.xml
    share/icons/hicolor/scalable/apps/bellorin.svg share/man/man1/bellorin.1.gz
    share/doc/bellorin/copyright share/doc/bellorin/changelog.gz)
for size in 16 24 32 48 64 128 256; do
    installed+=("share/icons/hicolor/${size}x${size}/apps/bellorin.png")
done
for file in "${installed[@]}"; do
    [ -e "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
# The menu entry, the software centre's entry and the manual page pass their checkers without a
# remark: the checkers pass some remarks with status 0.
for entry in bellorin bellorin-station; do
    said=$(desktop-file-validate "$prefix/share/applications/$entry.desktop" 2>&1) &&
        [ -z "$said" ] || { echo "$said"; exit 1; }
done
said=$(appstreamcli validate --pedantic --no-net \
    "$prefix/share/metainfo/io.github.vostel.bellorin.metainfo.xml" 2>&1) &&
    ! grep -q "^[EWIP]:" <<<"$said" || { echo "$said"; exit 1; }
said=$(man --warnings -l "$prefix/share/man/man1/bellorin.1.gz" 2>&1 >/dev/null) &&
    [ -z "$said" ] || { echo "$said"; exit 1; }

echo "-- firmware: 5000 random bytes as Intel HEX"
head -c 5000 /dev/urandom >"$work/firmware.bin"
objcopy -I binary -O ihex "$work/firmware.bin" "$work/firmware.hex"

echo "-- X server and kit"
display=":$((200 + RANDOM % 100))"
Xvfb "$display" -screen 0 1024x768x24 -dpi 96 -nolisten tcp &
pids+=($!)
export DISPLAY=$display
wait_for 100 xdpyinfo
"$kitsim" --chip mega16 --link /dev/COM1 --dump "$work/flash.bin" --log "$work/commands.txt" &
pids+=($!)
wait_for 100 test -e /dev/COM1

echo "-- the loader"
QT_QPA_PLATFORM=xcb "$work/prefix/bin/bellorin" &
app=$!
pids+=($app)
find_window() { # fails while no such window shows
    local id
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
    [ -n "$id" ] && echo "$id"
}
fail() { # what went wrong; the screen is kept for a look
    import -window root "$build/installed_run.png" 2>/dev/null || true
    echo "$1 (screen: $build/installed_run.png)"
    exit 1
}
wait_for 100 find_window "vostel programmloader" || fail "the window did not appear"
window=$(find_window "vostel programmloader")
sleep 0.5
# The window's icon reaches the window manager; without its resources the property is missing.
[[ $(xprop -id "$window" _NET_WM_ICON) == *"Icon (16 x 16)"* ]] || fail "the window has no icon"
click() { # x y within the window's client area; the button must see the pointer enter first
    xdotool mousemove --window "$window" "$1" "$2"
    sleep 0.3
    xdotool click 1
    sleep 0.3
}

click 148 122 # the chip-type list
xdotool key Down Return
sleep 0.3

click 257 154 # "Load File"
wait_for 50 find_window "Open" || fail "no file dialog"
sleep 0.5 # until it has the keyboard
xdotool type --delay 5 "$work/firmware.hex"
# Tab leaves the name box and takes its completer's list down with it; Return then presses the
# dialog's default button, "Open".
sleep 0.5
xdotool key Tab
sleep 0.3
xdotool key Return
sleep 0.5
find_window "Open" >/dev/null && fail "the file dialog did not take the name"

# Back from the dialog, "Load File" has the focus; the tab order goes back to "Program". With no
# window manager to do it, the keyboard is given back to the window by hand.
xdotool windowfocus --sync "$window"
xdotool key shift+Tab space
# The outcome box carries the application's title; the run takes a few seconds.
wait_for 600 find_window bellorin || fail "no outcome box appeared"
xdotool key Return
sleep 0.3
kill "$app"

kill "${pids[1]}" # kitsim writes its flash and log as it ends
wait "${pids[1]}" || true

echo "-- outcome"
expected="$work/expected.bin"
cp "$work/firmware.bin" "$expected"
# The loader pads to whole 128-byte pages with 0xFF.
pad=$(((128 - 5000 % 128) % 128))
head -c "$pad" /dev/zero | tr '\0' '\377' >>"$expected"
cmp -n "$(stat -c %s "$expected")" "$expected" "$work/flash.bin" ||
    { echo "the kit's flash does not hold the firmware"; exit 1; }
tail -1 "$work/commands.txt" | grep -qx "y" || { echo "no final y: the run did not verify"; exit 1; }
echo "programmed, verified and confirmed by the loader"
