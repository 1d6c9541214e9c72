#pragma once
// TBootloader: the runs composed of the protocol's operations (protocol.h): the chip's detection
// with the signature policy, erasing (and its check), programming with its read-back, comparing,
// reading the flash, AVR109's session; TPlan says which pages a run takes and how. A run is given
// the firmware it works on and changes nothing of it. Each run returns what it came to; the view
// hears of each failure where it is found, of the progress, and of a programming run's outcome.

#include "engine/firmware.h"
#include "engine/protocol.h"
#include "engine/results.h"
#include "engine/view.h"

#include <functional>
#include <optional>
#include <vector>

// A page that a write would reach instead of the page Of, were the kit's flash smaller than
// the chip's: its addresses wrap. Byte addresses.
struct TAlias {
    uint32_t Page;
    uint32_t Of;
};

// What a run writes and reads back, and how.
struct TPlan {
    std::vector<uint32_t> Pages{}; // ascending
    uint16_t PageSize = 0;
    // 0: a command a byte ("c", "C") and a word ("R"); else blocks of at most this many bytes,
    // never across a page.
    uint16_t BlockSize = 0;
    // The read-back covers every word of the image, not only the pages written.
    bool ReadsWholeImage = false;
    // AVR109's session: the device selected and programming mode entered before the work,
    // programming mode left after it.
    bool Session = false;
    // The erase is believed only once the first page reads back erased.
    bool ChecksErase = false;
    // Pages that must still read back erased after the writes: the chip was not confirmed, and
    // a smaller flash would have taken the pages written there (named the chip given).
    std::vector<TAlias> Aliases{};
    // The chip given, where the kit did not confirm it.
    std::optional<TChipType> Unconfirmed{};
};

// The window's run: every whole page of the image, a command a byte, and the whole image read
// back (a part page at its end is not written, and then found by the read-back).
TPlan EveryPage(const TFirmware &firmware);
// The command line's: the pages of a flash of `size` bytes that hold data of the file (placed;
// with none, every page), in blocks of blockSize (capped to the page) where the kit offers them.
TPlan PagesOf(const std::vector<bool> *placed, uint32_t size, uint16_t pageSize,
              uint16_t blockSize);
// The pages of the plan's that a flash smaller than `chip`'s would take instead, and that the
// plan itself does not write.
std::vector<TAlias> AliasesOf(const TPlan &plan, const TChipType &chip);

// How the chip of a run is settled.
struct TChipPolicy {
    std::optional<TChipType> Given{}; // the chip named; nothing: the kit is asked
    bool Ask = true;                  // false: the chip named is taken without a question
};

// Whether the firmware may be programmed: done, or why not (told to nobody).
TResult MayProgram(const TFirmware &firmware);

class TBootloader {
public:
    TBootloader(TProtocol &protocol, TEngineView &view);

    // The chip to work on, and whether the kit's signature confirmed it; or the refusal, told:
    // the kit names another chip (WrongChip), a signature of no chip of the kit (UnknownChip),
    // bytes that are no signature (NotASignature), silence without a chip named (NoReply). A
    // bootloader that says nothing is taken at the word of the chip named.
    std::optional<TIdentified> Detect(const TChipPolicy &policy, TResult &refusal);
    // AVR109's session as avrdude holds it: the device codes asked for, the first one selected,
    // programming mode entered. A "?" to any of them is no failure.
    TResult BeginSession();
    // After work that is done: programming mode left, where a session was begun; a lost
    // acknowledgement leaves the result done, with LeaveUnconfirmed.
    TResult EndSession(const TPlan &plan, TResult done);
    // Erases the whole chip, with its progress; where the plan checks the erase, the first page
    // must read back erased (NotErased, told, with Stage Idle: nothing was written).
    TResult EraseFlash(const TPlan &plan);
    // Erase, page writes, read-back and the outcome: done when every word matched (and the
    // plan's aliases read back erased); then the kit is told to start the program.
    TResult ProgramFlash(const TFirmware &firmware, const TPlan &plan);
    // Reads back the plan's pages and compares. Without `placed`: every byte of them, ending at
    // the first word that differs; with it: only the bytes the file set, every one of them,
    // counted.
    TResult VerifyFlash(const TFirmware &firmware, const TPlan &plan,
                        const std::vector<bool> *placed = nullptr);
    // Reads the plan's pages of a flash of `size` bytes into the result's Data (erased where the
    // plan has no page), as the stage given.
    TResult ReadFlash(const TPlan &plan, uint32_t size, TStage stage);

private:
    // A stretch of the image's bytes that the bootloader's address runs through.
    struct TSpan {
        uint32_t Start;
        uint32_t End;
    };

    // Takes the bytes read at an address: a word, or a block; may end the read with its result.
    using TTake = std::function<TResult(uint32_t at, const TBytes &bytes)>;

    std::vector<TSpan> Spans(const TPlan &plan, uint32_t size) const;
    TResult WriteFlash(const TFirmware &firmware, const TPlan &plan);
    TResult WritePage(const TFirmware &firmware, uint32_t start, uint16_t pageSize);
    TResult WriteBlocks(const TFirmware &firmware, uint32_t start, const TPlan &plan,
                        bool addressed);
    TResult Leave(const TPlan &plan, TResult verified);
    TResult ReadErased(TSpan span, const TPlan &plan);
    TResult ProveUnwrapped(const TPlan &plan);
    TResult ReadBack(const TPlan &plan, uint32_t size, TStage stage, const TTake &take);
    TResult ReadSpan(TSpan span, const TPlan &plan, const TTake &take);
    void ReportRead(TStage stage, uint32_t words);
    void Report(TStage stage, uint32_t done, uint32_t total);
    TResult Refuse(TResult refusal);

    TProtocol &FProtocol;
    TEngineView &FView;
    uint16_t FPercent = 0; // the last percentage shown
    uint32_t FRead = 0;    // the read-back's words so far, of FToRead
    uint32_t FToRead = 0;
};
