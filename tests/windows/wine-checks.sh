#!/usr/bin/env bash
# The Windows build as a user meets it, under Wine: the command line (bellorin-cli.exe) against the
# kit simulator reached as a COM port, the installer's silent install and uninstall, the installed
# program from cmd.exe, and the window under Xvfb driven by synthetic input. Each run is held
# against the Linux program's run on the same file: the command stream, the flash and the output.
# Usage: wine-checks.sh WIN_BUILD KITSIM LINUX_BELLORIN [SCREENSHOT.png]
#   WIN_BUILD is scripts/windows.sh's folder (build-win). Exit 77 (skipped) without the tools.
set -euo pipefail
win_build=$(realpath "$1")
kitsim=$(realpath "$2")
linux_bellorin=$(realpath "$3")
screenshot=${4:+$(realpath -m "$4")}
here=$(cd "$(dirname "$0")" && pwd)
data=$(cd "$here/../data" && pwd)

# Wine maps COM1 to /dev/ttyS0 whenever a prefix starts, and makes COM ports of every serial
# device it finds; here /dev/ttyS0 is the system console. So all of this runs in a mount namespace
# of its own where each of them is /dev/null; the devices are only named, never opened. The
# namespace is checked, not taken on trust: a bind mount outside one would hide the console for
# everyone.
if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink /proc/1/ns/mnt)" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "needs root for a private mount namespace"; exit 77; }
    exec unshare --mount --propagation private "$0" "$@"
fi
for tty in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM*; do
    [ -e "$tty" ] || continue
    mount --bind /dev/null "$tty"
    [ "$(stat -L -c %t:%T "$tty")" = "1:3" ] || { echo "$tty is still a serial device"; exit 1; }
done

for tool in wine wineserver Xvfb xdotool xdpyinfo import python3 objcopy; do
    command -v $tool >/dev/null || { echo "needs $tool"; exit 77; }
done
version=$(sed -n 's/^project(bellorin VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
folder=$win_build/bellorin-$version
setup=$win_build/bellorin-$version-setup.exe
[ -f "$folder/bellorin-cli.exe" ] && [ -f "$setup" ] || { echo "no Windows build in $win_build"; exit 77; }

work=$(mktemp -d)
pids=()
export WINEPREFIX=$win_build/wine-prefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko prompts in a fresh prefix
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wineserver -k 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() { # name, command...: one line per check
    local name=$1
    shift
    local said
    if said=$("$@" 2>&1); then
        passed=$((passed + 1))
        echo "ok    $name"
    else
        failed=$((failed + 1))
        echo "FAIL  $name"
        sed 's/^/      /' <<<"$said"
    fi
}
wait_for() { # tries of 0.1 s, command...
    local tries=$1
    shift
    for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}

# Wine's desktop takes the display it finds when the server starts, for every program after.
display=":$((300 + RANDOM % 100))"
Xvfb "$display" -screen 0 1024x768x24 -dpi 96 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
wait_for 100 xdpyinfo

# A server left running outside this namespace would open the devices where they are real.
wineserver -k 2>/dev/null || true
wineserver -w
mkdir -p "$WINEPREFIX" # a fresh clone has none yet; the server needs the folder
wineserver -p 60 2>/dev/null # one server, in here, for every run below
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "-- a Wine prefix (once)"
    wineboot --init >/dev/null 2>&1
fi
wineboot >/dev/null 2>&1 # the prefix's own start: Wine makes its port links now

# A kit on port n: kitsim on its pseudo-terminal, as COMn. Sets kit_pid.
start_kit() { # port, kitsim options...
    local port=$1
    shift
    local out=$work/kit-$port.out
    "$kitsim" "$@" >"$out" 2>&1 &
    kit_pid=$!
    pids+=("$kit_pid")
    wait_for 50 grep -q " on /dev/pts/" "$out" || { cat "$out"; return 1; }
    ln -sfn "$(sed -n 's/.* on \(\/dev\/pts\/[0-9]*\)$/\1/p' "$out")" \
        "$WINEPREFIX/dosdevices/com$port"
}
stop_kit() { # kitsim writes its flash and its log as it ends
    kill "$kit_pid" 2>/dev/null || true
    wait "$kit_pid" 2>/dev/null || true
}

# The Linux program's run on the same kit and file: what the Windows one must do too.
reference() { # name, chip, bellorin options...
    local name=$1 chip=$2
    shift 2
    local out=$work/ref-$name.kit
    "$kitsim" --chip "$chip" --log "$work/ref-$name.log" --dump "$work/ref-$name.bin" >"$out" 2>&1 &
    local pid=$!
    wait_for 50 grep -q " on /dev/pts/" "$out"
    local pts
    pts=$(sed -n 's/.* on \(\/dev\/pts\/[0-9]*\)$/\1/p' "$out")
    (cd "$work" && "$linux_bellorin" --port "$pts" "$@" >"$work/ref-$name.out" 2>&1) || true
    sed -i "s|$pts|COMn|; s/ ([0-9.]* s)$//" "$work/ref-$name.out"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
}

# Runs the Windows command line in $work; its stdout and stderr in cli.out, cli.err, its status
# in cli.status.
cli() {
    local status=0
    (cd "$work" && wine "$folder/bellorin-cli.exe" "$@" >cli.out 2>cli.err) || status=$?
    tr -d '\r' <"$work/cli.out" >"$work/cli.txt"
    tr -d '\r' <"$work/cli.err" >"$work/cli.errtxt"
    echo "$status" >"$work/cli.status"
}
status_is() { [ "$(cat "$work/cli.status")" = "$1" ] || { echo "exit $(cat "$work/cli.status"), not $1"; cat "$work/cli.txt" "$work/cli.errtxt"; return 1; }; }
said() { grep -qF -- "$2" "$work/$1" || { echo "no '$2' in $1:"; cat "$work/$1"; return 1; }; }
same() { cmp "$1" "$2" || { diff <(head -c 65536 "$1" | od -An -tx1) <(head -c 65536 "$2" | od -An -tx1) | head; return 1; }; }
same_output() { # the reference's lines, the port and the time set aside
    sed "s|[Cc][Oo][Mm][0-9]*:|COMn:|; s/ ([0-9.]* s)$//" "$work/cli.txt" >"$work/cli.norm"
    diff "$work/ref-$1.out" "$work/cli.norm"
}

echo "-- firmware: 3000 random bytes as Intel HEX"
head -c 3000 /dev/urandom >"$work/fw.bin"
objcopy -I binary -O ihex "$work/fw.bin" "$work/fw.hex"
cp "$data/hex_bad_checksum.hex" "$work/broken.hex"
reference mega16 mega16 fw.hex
reference mega8 mega8 --chip mega8 fw.hex
reference window mega16 --plain --chip mega16 fw.hex

echo "-- the command line"
cli --version
check "--version prints the version, exit 0" \
    bash -c "$(declare -f status_is said); work=$work; status_is 0 && said cli.txt 'bellorin $version'"
cli --help
check "--help lists the options, exit 0" \
    bash -c "$(declare -f status_is said); work=$work; status_is 0 && said cli.txt --port"
cli --chip mega99 fw.hex
check "an unknown chip is bad usage, exit 64" \
    bash -c "$(declare -f status_is said); work=$work; status_is 64 && said cli.errtxt \"unknown chip 'mega99'\""

start_kit 5 --chip mega16 --log "$work/run.log" --dump "$work/run.bin"
cli --port COM5 fw.hex
stop_kit
check "COM5: programs a Mega16 it detects, exit 0, the Linux run's output" \
    bash -c "$(declare -f status_is same_output); work=$work; status_is 0 && same_output mega16"
check "COM5: the kit got exactly the Linux run's commands" same "$work/ref-mega16.log" "$work/run.log"
check "COM5: the kit's flash holds the Linux run's image" same "$work/ref-mega16.bin" "$work/run.bin"

start_kit 12 --chip mega8 --log "$work/run12.log" --dump "$work/run12.bin"
cli --port com12 --chip mega8 fw.hex
stop_kit
check "com12 (the \\\\.\\ form): a Mega8 programmed, exit 0, the Linux run's commands" \
    bash -c "$(declare -f status_is same_output same); work=$work; status_is 0 && same_output mega8 &&
             same $work/ref-mega8.log $work/run12.log && same $work/ref-mega8.bin $work/run12.bin"

start_kit 5 --chip mega32 --log "$work/detect.log"
cli --port COM5 --chip mega8 fw.hex
stop_kit
check "a Mega32 kit refused for --chip mega8 before any erase, exit 2" \
    bash -c "$(declare -f status_is said); work=$work; status_is 2 &&
             said cli.errtxt 'the kit is a Mega32, not a Mega8' && ! grep -qx e $work/detect.log"

start_kit 5 --chip mega16 --log "$work/broken.log"
cli --port COM5 broken.hex
stop_kit
check "a damaged file: exit 3, file and line named, nothing sent" \
    bash -c "$(declare -f status_is said); work=$work; status_is 3 && said cli.errtxt 'broken.hex:' &&
             [ ! -s $work/broken.log ]"

# A silent kit: a terminal whose far end is held open and never answers.
python3 -c 'import os, pty, sys, time, tty
far, near = pty.openpty(); tty.setraw(near)
print(os.ttyname(near), flush=True); time.sleep(600)' >"$work/silent.out" &
silent=$!
pids+=("$silent")
wait_for 50 test -s "$work/silent.out"
ln -sfn "$(cat "$work/silent.out")" "$WINEPREFIX/dosdevices/com5"
cli --port COM5 fw.hex
kill "$silent"
check "a silent kit: exit 2, nothing answered" \
    bash -c "$(declare -f status_is said); work=$work; status_is 2 && said cli.errtxt 'nothing answered on COM5'"

cli --port COM7 fw.hex
check "a port that does not exist: exit 2, cannot open" \
    bash -c "$(declare -f status_is said); work=$work; status_is 2 && said cli.errtxt 'cannot open COM7'"

start_kit 5 --chip mega16 --paced --log "$work/paced.log" --dump "$work/paced.bin"
cli --port COM5 fw.hex
stop_kit
check "at 19200 baud (paced): the same commands, flash and output" \
    bash -c "$(declare -f status_is same_output same); work=$work; status_is 0 && same_output mega16 &&
             same $work/ref-mega16.log $work/paced.log && same $work/ref-mega16.bin $work/paced.bin"

echo "-- the installer"
installed="$WINEPREFIX/drive_c/Program Files/bellorin"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/bellorin.lnk"
station="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/vostel kit station.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\bellorin'
wine "$setup" /S # wine returns when the installer has ended
check "silent install: the program, its DLLs, the menu entries, the uninstaller's entry" \
    bash -c "cd '$folder' && find . -type f | while read -r f; do cmp \"\$f\" '$installed'/\"\$f\" || exit 1; done &&
             [ -f '$installed/uninstall.exe' ] && [ -f '$menu' ] && [ -f '$station' ] &&
             wine reg query '$key' /v UninstallString | grep -qF 'uninstall.exe'"

start_kit 5 --chip mega16 --log "$work/cmd.log" --dump "$work/cmd.bin"
printf '@echo off\r\n"C:\\Program Files\\bellorin\\bellorin-cli.exe" --port COM5 fw.hex\r\necho exit %%ERRORLEVEL%%\r\n' \
    >"$work/flash.bat"
(cd "$work" && wine cmd /c flash.bat | tr -d '\r' >"$work/cmd.txt") || true
stop_kit
check "installed, from cmd.exe: stage lines on the console, exit 0, the kit programmed" \
    bash -c "grep -qx 'Verifyng Memory...OK' $work/cmd.txt && grep -qx 'exit 0' $work/cmd.txt &&
             grep -q '^Program send\\.' $work/cmd.txt && cmp $work/ref-mega16.bin $work/cmd.bin" ||
    cat "$work/cmd.txt"

echo "-- the window"
find_window() { # fails while no such window shows
    local id
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
    [ -n "$id" ] && echo "$id"
}
start_kit 5 --chip mega16 --log "$work/window.log" --dump "$work/window.bin"
(cd "$work" && exec wine "C:\\Program Files\\bellorin\\bellorin.exe" --port COM5) >/dev/null 2>&1 &
app=$!
pids+=("$app")
window_run() {
    wait_for 300 find_window "vostel programmloader" || { echo "the window did not appear"; return 1; }
    local window
    window=$(find_window "vostel programmloader")
    sleep 1
    click() { # x y within a window's client area (the main window's unless a third is given)
        xdotool mousemove --window "${3:-$window}" "$1" "$2"
        sleep 0.3
        xdotool click 1
        sleep 0.5
    }
    click 148 122 # the chip-type list
    xdotool key Down Return
    sleep 0.5
    click 257 154 # "Load File"
    # Wine's own file dialog, which has no title here: the program's other large window.
    find_dialog() {
        local id
        for id in $(xdotool search --onlyvisible --class bellorin 2>/dev/null); do
            eval "$(xdotool getwindowgeometry --shell "$id")"
            [ "$WIDTH" -ge 400 ] && { echo "$id"; return 0; }
        done
        return 1
    }
    wait_for 100 find_dialog || { echo "no file dialog"; return 1; }
    sleep 1
    local dialog
    dialog=$(find_dialog)
    eval "$(xdotool getwindowgeometry --shell "$dialog")"
    click $((WIDTH - 283)) $((HEIGHT - 40)) "$dialog" # the name box
    xdotool type --delay 20 "fw.hex"
    sleep 0.3
    click $((WIDTH - 100)) $((HEIGHT - 15)) "$dialog" # "Open"
    wait_for 50 bash -c "! $(declare -f find_dialog); find_dialog" ||
        { echo "the file dialog did not take the name"; return 1; }
    sleep 0.5
    # Back from the dialog the window takes keys, not clicks, until it is clicked once more;
    # from "Load File" the tab order goes back to "Program".
    xdotool windowfocus "$window" 2>/dev/null || true
    sleep 0.3
    xdotool key shift+Tab space
    wait_for 900 find_window bellorin || { echo "no outcome box"; return 1; }
    sleep 1
    if [ -n "$screenshot" ]; then
        import -window root "$work/screen.png"
        local box
        box=$(find_window bellorin)
        # The window and its outcome box, without the empty screen around them.
        eval "$(xdotool getwindowgeometry --shell "$window")"
        local x1=$X y1=$Y x2=$((X + WIDTH)) y2=$((Y + HEIGHT))
        eval "$(xdotool getwindowgeometry --shell "$box")"
        x1=$((X < x1 ? X : x1)) y1=$((Y < y1 ? Y : y1))
        x2=$((X + WIDTH > x2 ? X + WIDTH : x2)) y2=$((Y + HEIGHT > y2 ? Y + HEIGHT : y2))
        convert "$work/screen.png" -crop "$((x2 - x1))x$((y2 - y1))+$x1+$y1" +repage "$screenshot"
    fi
    xdotool key Return
}
check "installed, the window: Mega16, Load File, Program, an outcome box" window_run
kill "$app" 2>/dev/null || true
stop_kit
check "the window's run: the Linux window's commands to the final y, the flash" \
    bash -c "$(declare -f same); same $work/ref-window.log $work/window.log &&
             tail -1 $work/window.log | grep -qx y && same $work/ref-window.bin $work/window.bin"

# The uninstaller runs on from a copy of itself in %TEMP% and takes its folder away.
wine "$installed/uninstall.exe" /S
wait_for 300 bash -c "[ ! -e '$installed' ]"
check "silent uninstall: the folder, the menu entries and the uninstaller's entry gone" \
    bash -c "[ ! -e '$installed' ] && [ ! -e '$menu' ] && [ ! -e '$station' ] && ! wine reg query '$key' >/dev/null 2>&1"

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
