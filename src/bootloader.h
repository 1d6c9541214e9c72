#pragma once
// TBootloader: the programming run composed of the protocol's operations (protocol.h), over the
// firmware it is given, of which it changes nothing. Each run returns what it came to; the view
// hears of each failure where it is found and of the outcome.

#include "firmware.h"
#include "protocol.h"
#include "view.h"

#include <QByteArray>

#include <functional>
#include <vector>

// What a run writes and reads back, and how.
struct TPlan {
    std::vector<uint32_t> Pages{}; // ascending
    // 0: a command a byte ("c", "C") and a word ("R"); else blocks of at most this many bytes,
    // never across a page.
    uint16_t BlockSize = 0;
    // The read-back covers every word of the image, not only the pages written.
    bool ReadsWholeImage = false;
};

// The window's run: every whole page of the image, a command a byte, and the whole image read
// back (a part page at its end is not written, and then found by the read-back).
TPlan EveryPage(const TFirmware &firmware);

class TBootloader {
public:
    TBootloader(TProtocol &protocol, TEngineView &view, const TFirmware &firmware);

    // Whether the firmware may be programmed: Done, or the refusal, which the view has been told.
    TResult MayProgram();
    // Erases the whole chip, with its stage lines.
    TResult EraseFlash();
    // Erase, page writes, read-back and the outcome: Done when every word matched.
    TResult ProgramFlash();
    TResult ProgramFlash(const TPlan &plan);
    // Reads back and compares the image's words: Done, Differed, or the failure of a command.
    TResult VerifyFlash();
    TResult VerifyFlash(const TPlan &plan);
    // Reads the plan's pages of a flash of flash.size() bytes, in pages of pageSize, into flash
    // (where the plan has no page, it is left as it is), as the stage given.
    TResult ReadFlash(const TPlan &plan, uint16_t pageSize, QByteArray &flash, TStage stage);

private:
    // A stretch of the image's bytes that the bootloader's address runs through.
    struct TSpan {
        uint32_t Start;
        uint32_t End;
    };

    // Takes the bytes read at an address: a word, or a block; may end the read with its result.
    using TTake = std::function<TResult(uint32_t at, const QByteArray &bytes)>;

    std::vector<TSpan> Spans(const TPlan &plan, uint32_t size) const;
    uint8_t Byte(uint32_t at) const;
    TResult WriteFlash(const TPlan &plan);
    TResult Leave(const TPlan &plan);
    TResult WritePage(uint32_t page);
    TResult WriteBlocks(uint32_t page, uint16_t blockSize, bool addressed);
    TResult ReadBack(const TPlan &plan, uint32_t size, TStage stage, const TTake &take);
    TResult ReadSpan(TSpan span, uint16_t blockSize, const TTake &take);
    TResult Compare(uint32_t at, const QByteArray &bytes);
    void ReportRead(TStage stage, uint32_t words);
    void Report(TStage stage, uint32_t done, uint32_t total);

    TProtocol &FProtocol;
    TEngineView &FView;
    const TFirmware &FFirmware;
    // The run's page size, taken once: a chip type chosen while a box is up must not change it.
    uint16_t FPageSize = 0;
    uint16_t FPercent = 0; // the last percentage shown
    uint32_t FRead = 0;    // the read-back's words so far, of FToRead
    uint32_t FToRead = 0;
};
