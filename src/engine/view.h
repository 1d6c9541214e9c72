#pragma once
// What a run tells the face that runs it (the window, the command line, the station, the page):
// its progress as numbers, each failure once where it is found, the outcome of a programming run,
// and what the kit is. A face turns these into its own words and lines; it decides nothing by a
// text.

#include "engine/firmware.h"
#include "engine/results.h"

#include <cstdint>

// Where a stage stands: Done of Total (pages written, words or bytes read back); Done 0: the stage
// begins. Idle: nothing under way.
struct TProgress {
    TStage Stage = TStage::Idle;
    uint32_t Done = 0;
    uint32_t Total = 0;
};

// The percentage of done in total, as a run shows it: done * 100 / total, rounded down.
uint16_t Percent(uint32_t done, uint32_t total);

// The chip a run works on, once it is known, and how.
struct TIdentified {
    TChipType Chip;
    bool Confirmed = false; // the kit's signature named it
    TBytes Signature{};     // as the kit gave it, in the chip's own order
    uint16_t BlockSize = 0; // block mode's; 0: a command a byte
};

class TEngineView {
public:
    virtual ~TEngineView() = default;

    // A stage begins (Done 0) or moves on: the erase as it begins, each page written, the
    // read-back each time its percentage rises; Idle: the run is over, nothing under way.
    virtual void Progress(const TProgress &progress) = 0;
    // A stage is over: the erase taken, the read-back equal (ok) or not.
    virtual void Ended(TStage stage, bool ok) = 0;
    // A failure or refusal, once, where it is found; returns once the user has taken note of it.
    virtual void Fail(const TResult &failure) = 0;
    // A programming run's outcome after its read-back (done: every word matched).
    virtual void Conclude(const TResult &outcome) = 0;
    // False once the user wants the run to end (the window closed, Ctrl+C): the run then sends
    // nothing more and reports nothing more.
    virtual bool KeepGoing() = 0;
    // The kit answered for the first time since the port opened.
    virtual void Heard() {}
    // The chip is known and the run is planned.
    virtual void Begin(const TIdentified &identified) { (void)identified; }
};
