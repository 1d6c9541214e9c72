#!/usr/bin/env bash
# kitsim as a person runs it, with the faults its options make, against the loader and against
# avrdude's avr109 programmer (where avrdude is installed).
# Usage: peers.sh KITSIM BELLORIN
set -euo pipefail
kitsim=$1
bellorin=$2
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() { # what, then the command that must succeed
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# A kit simulator with these options; its terminal in $device, its process in $kit, what it says
# in $said. Each has a file of its own: a kit that was stopped may still be writing its last line.
start_kit() {
    said=$(mktemp "$work/kit.XXXX")
    "$kitsim" "$@" >"$said" 2>&1 &
    kit=$!
    pids+=("$kit")
    for _ in $(seq 100); do
        device=$(awk '/ on /{print $NF; exit}' "$said")
        [ -n "$device" ] && return 0
        sleep 0.05
    done
    echo "kitsim did not start: $(cat "$said")" >&2
    return 1
}

# The kit stopped, and gone before the next one starts.
stop_kit() {
    kill "$kit"
    wait "$kit" 2>/dev/null || true
}

# A Mega32 file: 5000 bytes.
python3 - "$work/fw.hex" <<'PY'
import sys
data = bytes((i * 29 + i // 256) & 0xFF for i in range(5000))
def record(address, kind, payload):
    body = bytes([len(payload), address >> 8, address & 0xFF, kind]) + payload
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper() + "\r\n"
with open(sys.argv[1], "w", newline="") as f:
    for at in range(0, len(data), 16):
        f.write(record(at, 0, data[at:at + 16]))
    f.write(record(0, 1, b""))
PY

# Every option of the faults is refused when it does not parse.
check "--fault bogus is refused" bash -c "! '$kitsim' --fault bogus:e >/dev/null 2>&1"

start_kit --chip mega32 --fault ignore:e
out=$("$bellorin" --port "$device" "$work/fw.hex" 2>&1) && status=0 || status=$?
check "a kit that ignores the erase: exit 2" test "$status" -eq 2
check "... and says so" grep -q "acknowledged the erase, but 0x0000 still holds" <<<"$out"
stop_kit

start_kit --chip mega32 --block 128 --select-device
check "a bootloader that needs its device selected is programmed" \
    "$bellorin" --quiet --port "$device" "$work/fw.hex"
stop_kit

if command -v avrdude >/dev/null 2>&1; then
    start_kit --chip mega32 --block 128 --select-device
    check "avrdude -c avr109 programs and verifies kitsim --block" \
        avrdude -q -q -c avr109 -p m32 -P "$device" -b 19200 -U "flash:w:$work/fw.hex:i"
    # avrdude left it with "E": the program runs until the kit is reset.
    kill -USR1 "$kit"
    for _ in $(seq 100); do grep -q "kit reset" "$said" && break; sleep 0.05; done
    check "... and the loader finds the file on it" \
        "$bellorin" --quiet --port "$device" --verify "$work/fw.hex"
    stop_kit
else
    echo "skipped: avrdude is not installed"
fi
[ "$failures" -eq 0 ]
