#pragma once
// What the tests share: the fixture that puts every seam back, the simulated faults that a table
// of cases names, and the engine as a face holds it.

#include "bootloader.h"
#include "firmware.h"
#include "kit.h"
#include "platform/qccom32.h"
#include "protocol.h"
#include "recordingview.h"

#include <QString>

#include <cstdint>

// Every seam as a fresh program has it: no port routed to another device, /dev as the devices'
// folder, the system's ioctl, the tick count from 0 at one tick a millisecond, no stop signal
// received and the system's signal handlers. Each test calls it
// in init() and cleanup().
void ResetSeams();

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
};

// The bits of the worn word that read back otherwise; 0 for other mishaps.
uint16_t WornBits(TMishap mishap);

// Gives the kit the mishap at the nth command with letter (0: any letter); gives the device to
// open: the kit's, or for NoPort one that does not exist.
QString ApplyMishap(TKit &kit, TMishap mishap, char letter, int nth);

// The engine's side of the link on port 1, as a face holds it, reporting to a recording view.
template <class TView = TRecordingView> struct TEngineLink {
    TQCCom32 Com;
    TView View;
    TFirmware Firmware;
    TProtocol Protocol{Com, View};
    TBootloader Bootloader{Protocol, View, Firmware};
};
