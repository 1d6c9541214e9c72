#pragma once
// What the tests share: the simulated faults that a table of cases names, the ports a test gives
// its window or engine, and the engine over an in-memory kit on the test's clock, or over a kit
// on a pseudo-terminal as a face holds it.

#include "engine/bootloader.h"
#include "engine/channel.h"
#include "engine/firmware.h"
#include "engine/protocol.h"
#include "kit.h"
#include "memoryport.h"
#include "platform/portnames.h"
#include "platform/qccom32.h"
#include "platform/tickcount.h"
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
// The same for a kit in memory; NoPort unplugs it.
void ApplyMishap(TMemoryKit &kit, TMishap mishap, char letter, int nth);

// The rows of a far end that vanishes while a reply is awaited: the command, its argument, and
// what came of the reply before.
void VanishingRows();

// What an engine link on a pseudo-terminal runs while it waits: the port for at most a few
// milliseconds, then the test's own events (its timers act in the middle of a run, as a user
// would).
void WhileTestWaits(int descriptor, int32_t ms, bool userInput);

// The engine over a kit in memory, on the test's clock: the protocol and the runs as a channel
// holds them, reporting to a recording view.
struct TMemoryLink {
    explicit TMemoryLink(TChip chip = TChip::Mega8, const TKitLink &line = {},
                         TRules rules = LaxRules)
        : Kit(chip, line, Clock), Protocol(Kit, View, Clock, rules), Bootloader(Protocol, View) {}

    TTestClock Clock;
    TMemoryKit Kit;
    TRecordingView View;
    TProtocol Protocol;
    TBootloader Bootloader;
    TFirmware Firmware;
};

// The engine's side of the link on port 1 (Ports routes it) of a pseudo-terminal, as the window
// holds it: its serial component, a tick count of its own, a protocol reporting to a recording
// view.
struct TEngineLink {
    explicit TEngineLink(TRules rules = LaxRules) : Protocol(Com, View, Clock, rules) {
        Com.WhileWaiting = WhileTestWaits;
    }

    TPortNames Ports = TestPorts();
    TTickCount Clock;
    TQCCom32 Com{Ports, Clock};
    TRecordingView View;
    TProtocol Protocol;
};
