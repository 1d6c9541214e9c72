#include "channel.h"

#include "hexfile.h"

TResult LoadJobFile(const QString &fileName, TJob &job, THexLoad &load, TEngineView &view) {
    const std::optional<TChipType> &chip = job.Chip.Given;
    // Padding to the detected chip's page only adds to the smallest page's.
    job.Firmware.FPageSize = chip ? chip->PageSize : ChipTypes[0].PageSize;
    load = LoadFirmwareFile(fileName, job.Firmware, view);
    job.Placed = load.Placed;
    if (!load.Completed)
        return {.Kind = TResult::FileRefused};
    TResult refusal;
    if (load.DataBytes == 0)
        refusal = {.Kind = TResult::NoData};
    else if (job.Firmware.FImage.size() >= 65536)
        refusal = {.Kind = TResult::TooLarge};
    else if (chip && job.Firmware.FImage.size() > chip->FlashSize)
        refusal = {
            .Kind = TResult::BeyondFlash, .Count = int(job.Firmware.FImage.size()), .Chip = chip};
    if (!refusal)
        view.Fail(refusal);
    return refusal;
}

TChannel::TChannel(TPort &port, TEngineView &view, const TTickCount &clock,
                   TWhileWaiting whileWaiting)
    : FView(view), FProtocol(port, view, clock, std::move(whileWaiting)),
      FBootloader(FProtocol, view) {}

TResult TChannel::Run(const TJob &job) {
    if (TResult opened = FProtocol.OpenPort(); !opened)
        return opened;
    const TResult result = Operate(job);
    FProtocol.ClosePort();
    return result;
}

// The chip settles the page size; a file larger than its flash is refused before anything is
// written.
TResult TChannel::Operate(const TJob &job) {
    TResult identified = FBootloader.Detect(job.Chip);
    if (!identified)
        return identified;
    const TChipType &chip = *identified.Chip;
    const bool takesFile =
        job.Operation == TOperation::Program || job.Operation == TOperation::Verify;
    if (takesFile && job.Firmware.FImage.size() > chip.FlashSize) {
        const TResult refusal{
            .Kind = TResult::BeyondFlash, .Count = int(job.Firmware.FImage.size()), .Chip = chip};
        FView.Fail(refusal);
        return refusal;
    }
    TResult result = Carry(job, identified);
    result.Chip = identified.Chip;
    result.Confirmed = identified.Confirmed;
    return result;
}

namespace {

// A file's runs take only the pages that hold its data: after an erase the others are erased
// already. A read (and an erase) takes every page. Plain asks nothing and writes every page, a
// byte at a time, as the window does. Where the bootloader speaks AVR109's blocks, the work is
// its session's. Every erase is checked, but in the window's own stream; a chip the kit did not
// confirm must show that its flash took the pages where they were written.
TPlan PlanOf(const TJob &job, const TFirmware &firmware, const TResult &identified,
             uint16_t blockSize) {
    const TChipType &chip = *identified.Chip;
    const bool program = job.Operation == TOperation::Program;
    const bool takesFile = program || job.Operation == TOperation::Verify;
    TPlan plan = job.Plain && program ? EveryPage(firmware)
                 : takesFile ? PagesOf(&job.Placed, uint32_t(firmware.FImage.size()), chip.PageSize,
                                       blockSize)
                             : PagesOf(nullptr, chip.FlashSize, chip.PageSize, blockSize);
    plan.Session = plan.BlockSize > 0;
    plan.ChecksErase = !(job.Plain && program);
    if (program && !identified.Confirmed)
        plan.Aliases = AliasesOf(plan, chip);
    return plan;
}

} // namespace

TResult TChannel::Carry(const TJob &job, const TResult &identified) {
    const TChipType &chip = *identified.Chip;
    TFirmware firmware = job.Firmware;
    firmware.FPageSize = chip.PageSize;
    PadToPages(firmware.FImage, chip.PageSize);
    const TResult offered = job.Plain ? TResult{} : FProtocol.BlockSize();
    if (!offered)
        return offered;
    const TPlan plan = PlanOf(job, firmware, identified, uint16_t(offered.Value));
    TResult begun = identified;
    begun.Value = plan.BlockSize;
    FView.Begin(begun);
    if (plan.Session)
        if (TResult session = FBootloader.BeginSession(); !session)
            return session;
    switch (job.Operation) {
    case TOperation::Erase:
        return FBootloader.EndSession(plan, FBootloader.EraseFlash(plan));
    case TOperation::Read:
        return FBootloader.EndSession(plan,
                                      FBootloader.ReadFlash(plan, chip.FlashSize, TStage::Reading));
    case TOperation::Verify: {
        const TResult verified = FBootloader.VerifyFlash(firmware, plan, &job.Placed);
        if (verified.Kind == TResult::Differed)
            FView.Fail(verified);
        return FBootloader.EndSession(plan, verified);
    }
    default:
        return FBootloader.ProgramFlash(firmware, plan);
    }
}
