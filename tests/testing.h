#pragma once
// What the tests share: the simulated faults that a table of cases names, the ports a test gives
// its window or engine, and the engine as a face holds it.

#include "bootloader.h"
#include "channel.h"
#include "firmware.h"
#include "kit.h"
#include "platform/portnames.h"
#include "platform/qccom32.h"
#include "platform/tickcount.h"
#include "protocol.h"
#include "recordingview.h"

#include <QString>

#include <cstdint>

// Nothing process-wide is left over between tests: no stop signal received, the system's signal
// handlers. Each test calls it in init() and cleanup().
void ResetSignals();

// The ports a test's window or engine stands on: port 1 the device given (a kit's
// pseudo-terminal), and none of the machine's own serial devices looked at.
TPortNames TestPorts(const QString &port1 = {});

// What goes wrong in a run, for tables of cases.
enum class TMishap {
    None,
    NoReply,    // no reply to the nth command with the letter
    Vanish,     // the far end closes at that command, with no reply
    WornWord,   // word nth - 1 reads back with bits 0 and 8 flipped
    WornHigh,   // ... with its high byte flipped
    WornLow,    // ... with its low byte flipped
    NoPort,     // the port's device does not exist
    ShortReply, // five bytes instead of the nth command's reply: part of a block read
    Flood,      // 100 bytes without a CR instead of the nth command's reply
    Refused,    // 0x00 instead of the nth command's reply
    OneMore,    // the nth command's reply, and a byte 0x00 after it
    Ignored,    // the nth command acknowledged, but not carried out
};

// The chip's AVR109 device code, as the kit simulator lists it.
int DeviceCode(TChip chip);

// The bits of the worn word that read back otherwise; 0 for other mishaps.
uint16_t WornBits(TMishap mishap);

// Gives the kit the mishap at the nth command with letter (0: any letter); gives the device to
// open: the kit's, or for NoPort one that does not exist.
QString ApplyMishap(TKit &kit, TMishap mishap, char letter, int nth);

// What an engine link runs while it waits: the port for at most a few milliseconds, then the
// test's own events (its timers act in the middle of a run, as a user would).
void WhileTestWaits(int descriptor, int32_t ms, bool userInput);

// The engine's side of the link on port 1 (Ports routes it), as the window holds it, reporting
// to a recording view, with a tick count of its own.
template <class TView = TRecordingView> struct TEngineLink {
    TPortNames Ports = TestPorts();
    TQCCom32 Com{Ports};
    TView View;
    TTickCount Clock;
    TChannel Channel{Com, View, Clock, WhileTestWaits};
    TFirmware Firmware;
    TProtocol &Protocol = Channel.Protocol();
    TBootloader &Bootloader = Channel.Bootloader();
};
