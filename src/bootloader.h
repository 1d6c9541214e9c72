#pragma once
// TBootloader: the programming run composed of the protocol's operations (protocol.h), over the
// firmware it is given, of which it changes nothing. Each run returns what it came to; the view
// hears of each failure where it is found and of the outcome.

#include "firmware.h"
#include "protocol.h"
#include "view.h"

class TBootloader {
public:
    TBootloader(TProtocol &protocol, TEngineView &view, const TFirmware &firmware);

    // Whether the firmware may be programmed: Done, or the refusal, which the view has been told.
    TResult MayProgram();
    // Erase, page writes, read-back and the outcome: Done when every word matched.
    TResult ProgramFlash();
    // Reads back and compares the whole image: Done, Differed, or the failure of a command.
    TResult VerifyFlash();

private:
    TResult WritePage(uint32_t page, uint16_t pageSize);
    void Report(TStage stage, uint32_t done, uint32_t total);

    TProtocol &FProtocol;
    TEngineView &FView;
    const TFirmware &FFirmware;
    uint16_t FPercent = 0; // the last percentage shown
};
