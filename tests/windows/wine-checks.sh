#!/usr/bin/env bash
# The Windows build as a user meets it, under Wine: the command line (bellorin-cli.exe) against the
# kit simulator reached as a COM port, batches of several kits from a .bat, the station, the exes'
# version information, the installer's silent install and uninstall with and without its
# options, the installed program from cmd.exe, and the window under Xvfb driven by synthetic
# input. Each run is held against the Linux program's run on
# the same file: the command stream, the flash and the output. Wine writes nothing outside its
# prefix and this run's folder: that is checked too.
# Usage: wine-checks.sh WIN_BUILD KITSIM LINUX_BELLORIN [SCREENSHOT.png]
#   WIN_BUILD is scripts/windows.sh's folder (build-win). Exit 77 (skipped) without the tools.
#   SCREENSHOT.png takes the window after its run, and SCREENSHOT-station.png the station.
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
# namespace is one this script made, and checked, not taken on trust: a bind mount outside one
# would hide the console for everyone.
. "$here/private-namespace.sh"
private_namespace "$0" "$@"
for tty in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM*; do
    [ -e "$tty" ] || continue
    mount --bind /dev/null "$tty"
    [ "$(stat -L -c %t:%T "$tty")" = "1:3" ] || { echo "$tty is still a serial device"; exit 1; }
done

. "$here/../../scripts/deps.sh"
need_packages wine wine64 xvfb xdotool x11-utils imagemagick python3 binutils libimage-exiftool-perl
for tool in wine wineserver Xvfb xdotool xdpyinfo import python3 objcopy exiftool; do
    command -v $tool >/dev/null || { echo "needs $tool"; exit 77; }
done
version=$(sed -n 's/^project(bellorin VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
folder=$win_build/bellorin-$version
setup=$win_build/bellorin-$version-setup.exe
[ -f "$folder/bellorin-cli.exe" ] && [ -f "$setup" ] || { echo "no Windows build in $win_build"; exit 77; }

work=$(mktemp -d)
pids=()
export WINEPREFIX=$win_build/wine-prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko prompts in a fresh prefix; and no menu builder, which turns every shortcut an
# installer makes into menus, .desktop files, icons and MIME types in the user's home.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# Wine gets a home of its own, looked at when all is done, and the user's must not change.
real_home=${HOME:-/root}
home=$work/home
mkdir -p "$home"
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config \
    XDG_CACHE_HOME=$home/.cache
desktop_files() { # where the menu builder writes, in the user's home
    (cd "$real_home" && find .local/share/applications .local/share/desktop-directories \
        .local/share/icons .local/share/mime .config/menus -print 2>/dev/null | sort) || true
}
desktop_files >"$work/real-home.before"
# COM1 as Wine made it, not a kit's terminal that is gone.
restore_com1() { [ -z "${com1_was:-}" ] || ln -sfn "$com1_was" "$WINEPREFIX/dosdevices/com1"; }
# A link to a kit's terminal outlives the kit; the terminal's number goes to the next program
# that asks for one (another test's kit, say), which Wine must never reach. The links a run
# makes go with it, and those an earlier run left are gone before this one starts.
drop_kit_links() {
    local link
    for link in "$WINEPREFIX"/dosdevices/com*; do
        case $(readlink "$link" 2>/dev/null) in /dev/pts/*) rm -f "$link" ;; esac
    done
}
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wineserver -k 2>/dev/null || true
    wait 2>/dev/null || true
    restore_com1
    drop_kit_links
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
drop_kit_links
# Wine links the user's Desktop, Documents and the like to the home it found when it made the
# prefix; here they stay folders of the prefix.
for link in "$WINEPREFIX/drive_c/users/$(id -un)"/*; do
    [ -L "$link" ] || continue
    rm "$link"
    mkdir "$link"
done

# A kit on port n: kitsim on its pseudo-terminal, as COMn. Sets kit_pid.
start_kit() { # port, kitsim options...
    local port=$1
    shift
    local out=$work/kit-$port.out
    "$kitsim" "$@" >"$out" 2>&1 &
    kit_pid=$!
    pids+=("$kit_pid")
    wait_for 50 grep -q " on /dev/pts/" "$out" || { cat "$out"; return 1; }
    kit_link=$WINEPREFIX/dosdevices/com$port
    ln -sfn "$(sed -n 's/.* on \(\/dev\/pts\/[0-9]*\)$/\1/p' "$out")" "$kit_link"
}
stop_kit() { # kitsim writes its flash and its log as it ends
    kill "$kit_pid" 2>/dev/null || true
    wait "$kit_pid" 2>/dev/null || true
    rm -f "$kit_link"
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
    (cd "$work" && timeout 300 wine "$folder/bellorin-cli.exe" "$@" >cli.out 2>cli.err) || status=$?
    tr -d '\r' <"$work/cli.out" >"$work/cli.txt"
    tr -d '\r' <"$work/cli.err" >"$work/cli.errtxt"
    echo "$status" >"$work/cli.status"
}
status_is() { [ "$(cat "$work/cli.status")" = "$1" ] || { echo "exit $(cat "$work/cli.status"), not $1"; cat "$work/cli.txt" "$work/cli.errtxt"; return 1; }; }
said() { grep -qF -- "$2" "$work/$1" || { echo "no '$2' in $1:"; cat "$work/$1"; return 1; }; }
same() { cmp "$1" "$2" || { diff <(head -c 65536 "$1" | od -An -tx1) <(head -c 65536 "$2" | od -An -tx1) | head; return 1; }; }
find_window() { # fails while no such window shows
    local id
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
    [ -n "$id" ] && echo "$id"
}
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
    bash -c "$(declare -f status_is said); work=$work; status_is 0 && said cli.txt 'bellorin-cli $version'"
cli --help
check "--help lists the options, exit 0" \
    bash -c "$(declare -f status_is said); work=$work; status_is 0 && said cli.txt --port"
cli --chip mega99 fw.hex
check "an unknown chip is bad usage, exit 64" \
    bash -c "$(declare -f status_is said); work=$work; status_is 64 && said cli.errtxt \"unknown chip 'mega99'\""

# With nothing to do the command line says how it is used and ends; it never opens the window.
(cd "$work" && exec timeout 20 wine "$folder/bellorin-cli.exe" >cli.out 2>cli.err) &
bare=$!
pids+=("$bare")
: >"$work/bare.windows"
while kill -0 "$bare" 2>/dev/null; do
    find_window "vostel programmloader" >>"$work/bare.windows" || true
    sleep 0.2
done
bare_status=0
wait "$bare" || bare_status=$?
sleep 1 # a window would come after the exit
find_window "vostel programmloader" >>"$work/bare.windows" || true
echo "$bare_status" >"$work/cli.status"
tr -d '\r' <"$work/cli.out" >"$work/cli.txt"
tr -d '\r' <"$work/cli.err" >"$work/cli.errtxt"
bare_run() {
    status_is 64 || return 1
    grep -q '^Usage: bellorin-cli' "$work/cli.errtxt" || { echo "no 'Usage: bellorin-cli' line:"; cat "$work/cli.errtxt"; return 1; }
    [ ! -s "$work/bare.windows" ] || { echo "the window appeared"; return 1; }
}
check "no arguments: a usage line on stderr, exit 64 within 20 s, no window" bare_run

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

# A silent kit on port n: a terminal whose far end is held open and never answers. Sets silent.
start_silent() { # port
    python3 -c 'import os, pty, sys, time, tty
far, near = pty.openpty(); tty.setraw(near)
print(os.ttyname(near), flush=True); time.sleep(1200)' >"$work/silent-$1.out" &
    silent=$!
    pids+=("$silent")
    wait_for 50 test -s "$work/silent-$1.out"
    ln -sfn "$(cat "$work/silent-$1.out")" "$WINEPREFIX/dosdevices/com$1"
}
start_silent 5
cli --port COM5 fw.hex
kill "$silent"
rm -f "$WINEPREFIX/dosdevices/com5"
check "a silent kit: exit 2, nothing answered" \
    bash -c "$(declare -f status_is said); work=$work; status_is 2 && said cli.errtxt 'nothing answered on COM5'"

cli --port COM7 fw.hex
check "a port that does not exist: exit 2, cannot open" \
    bash -c "$(declare -f status_is said); work=$work; status_is 2 && said cli.errtxt 'cannot open COM7'"

# Port n of the window's list (and of --port n) among the ports present, as a test names them in
# the form Qt lists them on Windows ("\\.\COM5", its systemLocation): a COM port of its own
# number where present, else the others in turn, each shown as "COMn". Kits stand on COM1 and COM5
# so that nothing opens the PC's own port; whether they answer does not matter here.
com1_was=$(readlink "$WINEPREFIX/dosdevices/com1" || true)
start_kit 1 --chip mega16
com1_kit=$kit_pid
start_kit 5 --chip mega16
export BELLORIN_PRESENT_PORTS='\\.\COM1|Communications Port;\\.\COM5|USB Serial Port|usb;\\.\COM7|USB-SERIAL CH340|usb'
first_line() { # the line expected first on stdout
    local first
    first=$(head -1 "$work/cli.txt")
    [ "$first" = "$1" ] || { echo "first line '$first', not '$1'"; cat "$work/cli.txt" "$work/cli.errtxt"; return 1; }
}
for row in "1|Port 1: COM1 (Communications Port)" "2|Port 2: COM5 (USB Serial Port)" \
    "3|Port 3: COM7 (USB-SERIAL CH340)" "4|Port 4: COM4" "5|Port 5: COM5 (USB Serial Port)"; do
    cli --port "${row%%|*}" --erase
    check "ports present: --port ${row%%|*} says '${row#*|}' first" first_line "${row#*|}"
done
cli --erase
check "ports present: without --port it says 'Port 1: COM1 (Communications Port)' first" \
    first_line "Port 1: COM1 (Communications Port)"
cli --port 9 --erase
port_nine() {
    first_line "Port 9: COM9" || return 1
    status_is 2 || return 1
    if ! grep -q '^bellorin-cli: cannot open COM9' "$work/cli.errtxt" ||
        ! grep -qxF "bellorin-cli: the ports present: COM5 (USB Serial Port), COM7 (USB-SERIAL CH340), COM1 (Communications Port)" \
            "$work/cli.errtxt"; then
        cat "$work/cli.errtxt"
        return 1
    fi
}
check "ports present: --port 9 says 'Port 9: COM9', exit 2, cannot open it, the ports present named" port_nine
# The PC's own COM1 and COM3, the kit's adapter on COM5: port 3 is COM3, port 2 the kit.
export BELLORIN_PRESENT_PORTS='\\.\COM1|Communications Port;\\.\COM3|Communications Port;\\.\COM5|USB Serial Port|usb'
for row in "2|Port 2: COM5 (USB Serial Port)" "3|Port 3: COM3 (Communications Port)"; do
    cli --port "${row%%|*}" --erase
    check "COM1, COM3 and an adapter on COM5: --port ${row%%|*} says '${row#*|}' first" \
        first_line "${row#*|}"
done
unset BELLORIN_PRESENT_PORTS
# A port named as Windows spells it, in any case: named "COMn" back.
for name in '\\.\COM7' com7; do
    cli --port "$name" fw.hex
    check "--port $name: exit 2, cannot open COM7" \
        bash -c "$(declare -f status_is said); work=$work; status_is 2 && said cli.errtxt 'cannot open COM7:'"
done
stop_kit
kill "$com1_kit" 2>/dev/null || true
wait "$com1_kit" 2>/dev/null || true
restore_com1

start_kit 5 --chip mega16 --paced --log "$work/paced.log" --dump "$work/paced.bin"
cli --port COM5 fw.hex
stop_kit
check "at 19200 baud (paced): the same commands, flash and output" \
    bash -c "$(declare -f status_is same_output same); work=$work; status_is 0 && same_output mega16 &&
             same $work/ref-mega16.log $work/paced.log && same $work/ref-mega16.bin $work/paced.bin"

echo "-- many kits: batches from a .bat, the station"
# Kits on COM5 and COM6, a silent one on COM7. A kit that has run the program it was given
# answers again once it is reset, as its button does (SIGUSR1).
start_kit 5 --chip mega16 --log "$work/many5.log"
many5=$kit_pid
start_kit 6 --chip mega16 --log "$work/many6.log"
many6=$kit_pid
start_silent 7
reset_kits() { kill -USR1 "$many5" "$many6"; sleep 0.3; }
cli_exe=$(winepath -w "$folder/bellorin-cli.exe")
# Three batches in turn, twenty in all: each must end, within its time, with its status, the
# .bat going on to its next line. A hang is a failure here, never a stuck run.
batches=("--port COM5,COM6,COM7 --retry 1|2" "--port COM7,COM5 --retry 1|2" "--port COM5,COM6|0")
: >"$work/batches.txt"
for run in $(seq 20); do
    row=${batches[$(((run - 1) % 3))]}
    reset_kits
    printf '@echo off\r\n"%s" %s fw.hex\r\necho exit %%ERRORLEVEL%%\r\n' "$cli_exe" "${row%|*}" \
        >"$work/batch.bat"
    # cmd.exe ends with the batch's last status; timeout's own 124 is a hang.
    status=0
    (cd "$work" && timeout 120 wine cmd /c batch.bat </dev/null 2>&1 | tr -d '\r' >"$work/batch.out") ||
        status=$?
    said=$(grep -x 'exit [0-9]*' "$work/batch.out" || true)
    echo "$run|${row%|*}|${row#*|}|$said|$status" >>"$work/batches.txt"
done
batches_run() {
    local bad
    bad=$(awk -F'|' '$4 != "exit " $3 || $5 != $3' "$work/batches.txt")
    [ -z "$bad" ] || { echo "runs that hung or ended otherwise (run|arguments|status|said|cmd's status):"; echo "$bad"; return 1; }
}
check "20 batches from a .bat: each ended with its status (2 with the silent COM7, else 0), none hung" \
    batches_run

# The station with the three kits: Flash all, the silent one named, Retry failed, Save report,
# close; then a close during a batch, answered Yes: the program ends.
find_dialog() { # Wine's file dialog, a large window of the program other than the station
    local id
    for id in $(xdotool search --onlyvisible --class bellorin 2>/dev/null); do
        [ "$id" != "$1" ] || continue
        eval "$(xdotool getwindowgeometry --shell "$id")"
        [ "$WIDTH" -ge 400 ] && { echo "$id"; return 0; }
    done
    return 1
}
press() { # window, keys: as a user types them, to that window
    local window=$1
    shift
    xdotool windowfocus "$window" 2>/dev/null || true
    sleep 0.3
    xdotool key "$@"
}
saves=0
save_report() { # station window: saves the report as the next report-N.csv, sets report
    saves=$((saves + 1))
    report=$work/report-$saves.csv
    press "$1" alt+s
    # "Save report" waits for the first try to end.
    wait_for 20 find_dialog "$1" || return 1
    sleep 0.5
    xdotool key ctrl+a # the name box offers the name saved last
    xdotool type --delay 10 "$(winepath -w "$report")"
    xdotool key Return
    wait_for 100 test -s "$report"
}
report_holds() { # station, rows (port,result,try): saved reports until one holds them, 60 s
    local station=$1 deadline=$((SECONDS + 60))
    shift
    report=
    while [ "$SECONDS" -lt "$deadline" ]; do
        save_report "$station" &&
            [ "$(tail -n +2 "$report" | tr -d '\r' | awk -F, '{ print $2 "," $10 "," $12 }' | sort)" = \
                "$(printf '%s\n' "$@" | sort)" ] &&
            return 0
        sleep 1
    done
    echo "no report held $*; the last one:"
    [ -z "$report" ] || cat "$report"
    return 1
}
start_station() { # the station with the three kits, from the folder; sets station_app
    reset_kits
    rm -f "$work/station.status"
    (cd "$work" && wine "$folder/bellorin.exe" --station --port COM5,COM6,COM7 fw.hex
        echo $? >"$work/station.status") >/dev/null 2>&1 &
    station_app=$!
    pids+=("$station_app")
}
station_ended() { # within 30 s, with status 0
    wait_for 300 test -s "$work/station.status" || { echo "still running 30 s after $1"; return 1; }
    [ "$(cat "$work/station.status")" -eq 0 ] ||
        { echo "the station ended with $(cat "$work/station.status")"; return 1; }
}
start_station
station_run() {
    wait_for 300 find_window "vostel kit station" || { echo "the station did not appear"; return 1; }
    local window
    window=$(find_window "vostel kit station")
    sleep 1
    press "$window" alt+f
    report_holds "$window" "COM5,done,1" "COM6,done,1" "COM7,nothing answered,1" || return 1
    [ -z "$screenshot" ] || import -window "$window" "${screenshot%.png}-station.png"
    press "$window" alt+r
    report_holds "$window" "COM5,done,1" "COM6,done,1" "COM7,nothing answered,1" \
        "COM7,nothing answered,2" || return 1
    press "$window" alt+F4
    station_ended "its close"
}
check "the station, COM5 to COM7: Flash all, the silent COM7 named, Retry failed, Save report, close" \
    station_run
start_station
question_of() { # station: its question box, a window of the same title
    local id
    for id in $(xdotool search --onlyvisible --name '^vostel kit station$' 2>/dev/null); do
        [ "$id" != "$1" ] && { echo "$id"; return 0; }
    done
    return 1
}
closed_run() {
    wait_for 300 find_window "vostel kit station" || { echo "the station did not appear"; return 1; }
    local window
    window=$(find_window "vostel kit station")
    sleep 1
    press "$window" alt+f
    sleep 0.5
    press "$window" alt+F4
    wait_for 100 question_of "$window" || { echo "no question"; return 1; }
    press "$(question_of "$window")" alt+y
    station_ended Yes
}
check "the station closed during a batch, answered Yes: every kit stopped, the program ended" closed_run
kill "$many5" "$many6" "$silent" 2>/dev/null || true
wait "$many5" "$many6" 2>/dev/null || true
drop_kit_links

echo "-- the installer"
installed="$WINEPREFIX/drive_c/Program Files/bellorin"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/bellorin.lnk"
station="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/vostel kit station.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\bellorin'
desktop="$WINEPREFIX/drive_c/users/Public/Desktop/bellorin.lnk"
environment='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
system_path() { # the value as reg.exe shows it: name, type, data
    wine reg query "$environment" /v Path | tr -d '\r' | grep -i '^ *path '
}
path_data() { sed -E 's/^ *[^ ]+ +REG_[A-Z_]+ +//' "$1"; }
from_anywhere() { # bellorin-cli by its name alone, in cmd.exe, from a folder of no program
    (cd "$work" && timeout 60 wine cmd /c bellorin-cli --version </dev/null 2>&1 | tr -d '\r') || true
}
system_path >"$work/path.before"
wine "$setup" /S # wine returns when the installer has ended
check "silent install: the program, its DLLs, the menu entries, the uninstaller's entry" \
    bash -c "cd '$folder' && find . -type f | while read -r f; do cmp \"\$f\" '$installed'/\"\$f\" || exit 1; done &&
             [ -f '$installed/uninstall.exe' ] && [ -f '$menu' ] && [ -f '$station' ] &&
             wine reg query '$key' /v UninstallString | grep -qF 'uninstall.exe'"
defaults_run() {
    [ ! -e "$desktop" ] || { echo "a desktop shortcut"; return 1; }
    system_path | diff "$work/path.before" - || { echo "PATH changed"; return 1; }
    local said
    said=$(from_anywhere)
    [ -n "$said" ] || { echo "cmd.exe said nothing"; return 1; }
    ! grep -qxF "bellorin-cli $version" <<<"$said" || { echo "bellorin-cli runs by its name"; return 1; }
}
check "silent install takes the defaults: no desktop shortcut, PATH as it was" defaults_run

version_info() { # exe, its description
    local expected
    expected=$(printf '%s\n' "FileVersion: $version" "ProductVersion: $version" \
        "FileVersionNumber: $version.0" "ProductVersionNumber: $version.0" "ProductName: bellorin" \
        "CompanyName: vostel game kit team" "FileDescription: $2" "OriginalFileName: ${1##*/}")
    exiftool -S -FileVersion -ProductVersion -FileVersionNumber -ProductVersionNumber -ProductName \
        -CompanyName -FileDescription -OriginalFileName "$1" | diff <(echo "$expected") -
}
check "installed bellorin.exe: its version, product, company and description" \
    version_info "$installed/bellorin.exe" "vostel game kit firmware loader"
check "installed bellorin-cli.exe: its version, product, company and description" \
    version_info "$installed/bellorin-cli.exe" "vostel game kit firmware loader, command line"
check "the uninstaller's entry names the publisher, vostel game kit team" \
    bash -c "wine reg query '$key' /v Publisher | tr -d '\r' | grep -qE 'REG_SZ +vostel game kit team\$'"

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
    local started
    started=$(date +%s.%N)
    xdotool key shift+Tab space
    wait_for 900 find_window bellorin || { echo "no outcome box"; return 1; }
    echo "$(date +%s.%N) - $started" | bc >"$work/window.seconds"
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
# The command line on the window's stream and file, for the record: bench/README has the figures.
start_kit 5 --chip mega16
started=$(date +%s.%N)
cli --port COM5 --plain --chip mega16 fw.hex
cli_seconds=$(echo "$(date +%s.%N) - $started" | bc)
stop_kit
printf 'time  the window %.1f s from Program to its box; bellorin-cli --plain %.1f s, %s by its own count\n' \
    "$(cat "$work/window.seconds" 2>/dev/null || echo 0)" "$cli_seconds" \
    "$(sed -n 's/^Program send\. (\(.*\))$/\1/p' "$work/cli.txt")"
check "bellorin-cli --plain on the window's file: exit 0" \
    bash -c "$(declare -f status_is); work=$work; status_is 0"

# Given a file, the window opens and waits for the person at it, beside a file dialog; no kit
# hears a thing, on COM1 or on COM5.
no_windows() { ! xdotool search --onlyvisible --class bellorin >/dev/null 2>&1; }
wait_for 100 no_windows || true
start_kit 1 --chip mega16 --log "$work/given1.log"
given1=$kit_pid
start_kit 5 --chip mega16 --log "$work/given5.log"
(cd "$work" && exec wine "$folder/bellorin.exe" fw.hex) >/dev/null 2>&1 &
given=$!
pids+=("$given")
beside() { # window: another large window of the program, a file dialog
    local id
    for id in $(xdotool search --onlyvisible --class bellorin 2>/dev/null); do
        [ "$id" != "$1" ] || continue
        eval "$(xdotool getwindowgeometry --shell "$id")"
        [ "$WIDTH" -ge 400 ] && return 0
    done
    return 1
}
given_run() {
    wait_for 300 find_window "vostel programmloader" || { echo "the window did not appear"; return 1; }
    local window
    window=$(find_window "vostel programmloader")
    wait_for 100 beside "$window" || { echo "no file dialog beside the window"; return 1; }
}
check "bellorin.exe fw.hex: the window, and a file dialog beside it" given_run
sleep 5
kill "$given" 2>/dev/null || true
wait "$given" 2>/dev/null || true
stop_kit
kill "$given1" 2>/dev/null || true
wait "$given1" 2>/dev/null || true
check "bellorin.exe fw.hex: in 5 s the kits on COM1 and COM5 heard nothing" \
    bash -c "[ -f $work/given1.log ] && [ -f $work/given5.log ] && [ ! -s $work/given1.log ] &&
             [ ! -s $work/given5.log ] || { head -3 $work/given1.log $work/given5.log; exit 1; }"
wait_for 100 no_windows || true

# The uninstaller runs on from a copy of itself in %TEMP% and takes its folder away.
wine "$installed/uninstall.exe" /S
wait_for 300 bash -c "[ ! -e '$installed' ]"
check "silent uninstall: the folder, the menu entries and the uninstaller's entry gone" \
    bash -c "[ ! -e '$installed' ] && [ ! -e '$menu' ] && [ ! -e '$station' ] && ! wine reg query '$key' >/dev/null 2>&1"

echo "-- the installer's options"
uninstall() { # the uninstaller runs on from a copy of itself in %TEMP%
    wine "$installed/uninstall.exe" /S
    wait_for 300 bash -c "[ ! -e '$installed' ]" || true
}
all_gone() { # PATH as it should be after: a file with reg.exe's line
    [ ! -e "$installed" ] || { echo "the folder is still there"; return 1; }
    for file in "$menu" "$station" "$desktop"; do
        [ ! -e "$file" ] || { echo "${file##*/} is still there"; return 1; }
    done
    ! wine reg query "$key" >/dev/null 2>&1 || { echo "the uninstaller's entry is still there"; return 1; }
    ! wine reg query 'HKLM\Software\bellorin' >/dev/null 2>&1 || { echo "bellorin's own key is still there"; return 1; }
    system_path | diff "$1" - || { echo "PATH is not as it was"; return 1; }
}
wine "$setup" /S /STARTMENU=1 /DESKTOP=1 /PATH=1
options_run() {
    for file in "$installed/bellorin-cli.exe" "$menu" "$station" "$desktop"; do
        [ -f "$file" ] || { echo "no ${file##*/}"; return 1; }
    done
    # The folder at the end of PATH, the rest as it was.
    printf '%s;%s\n' "$(cat "$work/path.before")" 'C:\Program Files\bellorin' | diff - <(system_path) ||
        { echo "PATH is not the one before with the folder added"; return 1; }
}
check "silent install with every option: the menu entries, a desktop shortcut, the folder on PATH" options_run
check "on PATH: bellorin-cli --version by its name from another folder, in cmd.exe" \
    bash -c "$(declare -f from_anywhere); work=$work; from_anywhere | grep -xF 'bellorin-cli $version' ||
             { echo 'no version; cmd.exe said:'; from_anywhere; exit 1; }"
uninstall
check "silent uninstall after every option: shortcuts, menu entries, folder, keys gone, PATH as before" \
    all_gone "$work/path.before"

# Only PATH, and another entry joins after the folder before the uninstall: that one stays.
wine "$setup" /S /STARTMENU=0 /PATH=1
path_only_run() {
    [ -f "$installed/bellorin-cli.exe" ] || { echo "not installed"; return 1; }
    for file in "$menu" "$station" "$desktop"; do
        [ ! -e "$file" ] || { echo "${file##*/} made"; return 1; }
    done
    printf '%s;%s\n' "$(cat "$work/path.before")" 'C:\Program Files\bellorin' | diff - <(system_path)
}
check "silent install with /STARTMENU=0 /PATH=1: no shortcuts, the folder on PATH" path_only_run
type=$(awk '{ print $2 }' "$work/path.before")
wine reg add "$environment" /v Path /t "$type" /f \
    /d "$(path_data "$work/path.before");C:\Program Files\bellorin;C:\tools" >/dev/null
printf '%s;%s\n' "$(cat "$work/path.before")" 'C:\tools' >"$work/path.after"
uninstall
check "silent uninstall: only the folder's entry leaves PATH, the one added after it stays" \
    all_gone "$work/path.after"

# A PATH too long for the installer's strings (1024 characters) is left alone, never cut short.
long_entry="C:\\long\\$(head -c 1100 /dev/zero | tr '\0' x)"
wine reg add "$environment" /v Path /t "$type" /f /d "$(path_data "$work/path.before");$long_entry" >/dev/null
system_path >"$work/path.long"
wine "$setup" /S /PATH=1
check "silent install with /PATH=1 and a PATH of 1100 characters and more: PATH left as it was" \
    bash -c "$(declare -f system_path); environment='$environment'; [ -f '$installed/bellorin-cli.exe' ] &&
             [ \$(wc -c <'$work/path.long') -gt 1100 ] && system_path | diff '$work/path.long' -"
uninstall
check "silent uninstall: that long PATH still as it was" all_gone "$work/path.long"
wine reg add "$environment" /v Path /t "$type" /f /d "$(path_data "$work/path.before")" >/dev/null

echo "-- what Wine left outside its prefix"
# The menu builder is off: its menus, .desktop files, icons and MIME types must be nowhere. Caches
# (Mesa's shaders, fontconfig's) may stay.
home_run() {
    local left
    left=$(cd "$home" && find . -mindepth 1 ! -path './.cache' ! -path './.cache/*')
    [ -z "$left" ] || { echo "in Wine's home:"; echo "$left"; return 1; }
}
check "Wine's home holds nothing of it: no menus, .desktop files, icons or MIME types" home_run
check "the user's home: no new menus, .desktop files, icons or MIME types" \
    bash -c "$(declare -f desktop_files); real_home='$real_home'; desktop_files | diff '$work/real-home.before' -"

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
