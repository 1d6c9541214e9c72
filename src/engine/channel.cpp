#include "engine/channel.h"

namespace {

TResult ProgramRun(TBootloader &bootloader, TEngineView &, const TWork &work) {
    return bootloader.ProgramFlash(work.Firmware, work.Plan);
}

TResult ReadRun(TBootloader &bootloader, TEngineView &, const TWork &work) {
    return bootloader.EndSession(
        work.Plan, bootloader.ReadFlash(work.Plan, work.Chip.FlashSize, TStage::Reading));
}

// A difference is what this run finds out: it is told like a failure.
TResult VerifyRun(TBootloader &bootloader, TEngineView &view, const TWork &work) {
    const TResult verified = bootloader.VerifyFlash(work.Firmware, work.Plan, &work.Placed);
    if (verified.Is<TDiffered>())
        view.Fail(verified);
    return bootloader.EndSession(work.Plan, verified);
}

TResult EraseRun(TBootloader &bootloader, TEngineView &, const TWork &work) {
    return bootloader.EndSession(work.Plan, bootloader.EraseFlash(work.Plan));
}

// A file's runs take only the pages that hold its data: after an erase the others are erased
// already. A read (and an erase) takes every page. Plain asks nothing and writes every page, a
// byte at a time, as the window does. Where the bootloader speaks AVR109's blocks, the work is
// its session's. Every erase is checked, but in the window's own stream; a chip the kit did not
// confirm must show that its flash took the pages where they were written.
TPlan PlanOf(const TJob &job, const TFirmware &firmware, const TIdentified &identified) {
    const TChipType &chip = identified.Chip;
    const bool program = job.Operation == &Operations::Program;
    TPlan plan = job.Plain && program ? EveryPage(firmware)
                 : job.Operation->TakesFile
                     ? PagesOf(&job.Placed, uint32_t(firmware.FImage.size()), chip.PageSize,
                               identified.BlockSize)
                     : PagesOf(nullptr, chip.FlashSize, chip.PageSize, identified.BlockSize);
    plan.Session = plan.BlockSize > 0;
    plan.ChecksErase = !(job.Plain && program);
    if (!identified.Confirmed)
        plan.Unconfirmed = chip;
    if (program && !job.Plain && !identified.Confirmed)
        plan.Aliases = AliasesOf(plan, chip);
    return plan;
}

// An image larger than the chip's flash.
std::optional<TBeyondFlash> Beyond(const TFirmware &firmware, const TChipType &chip) {
    if (firmware.FImage.size() <= chip.FlashSize)
        return std::nullopt;
    return TBeyondFlash{firmware.FImage.size(), chip};
}

} // namespace

namespace Operations {
const TOperation Program{.TakesFile = true, .Writes = true, .Run = ProgramRun};
const TOperation Read{.TakesFile = false, .Writes = false, .Run = ReadRun};
const TOperation Verify{.TakesFile = true, .Writes = false, .Run = VerifyRun};
const TOperation Erase{.TakesFile = false, .Writes = true, .Run = EraseRun};
} // namespace Operations

std::optional<TFileRefusal> LoadJob(std::span<const uint8_t> bytes, TJob &job, THexLoad &load) {
    const std::optional<TChipType> &chip = job.Chip.Given;
    // Padding to the detected chip's page only adds to the smallest page's.
    job.Firmware.FPageSize = chip ? chip->PageSize : ChipTypes[0].PageSize;
    load = LoadFirmwareBytes(bytes, job.Firmware);
    job.Placed = load.Placed;
    if (load.Fault)
        return TFileRefused{*load.Fault};
    if (load.DataBytes == 0)
        return TNoData{};
    if (job.Firmware.FImage.size() >= 65536)
        return TTooLarge{};
    if (chip)
        return Beyond(job.Firmware, *chip);
    return std::nullopt;
}

TResult Refusal(const TFileRefusal &refusal) {
    return {.What = std::visit([](const auto &why) { return TOutcome{why}; }, refusal)};
}

TChannel::TChannel(TPort &port, TEngineView &view, const TClock &clock, TRules rules)
    : FView(view), FProtocol(port, view, clock, rules), FBootloader(FProtocol, view) {}

void TChannel::TraceWith(
    std::function<void(bool sent, const TBytes &bytes, const TCommand &command)> trace) {
    FProtocol.Trace = std::move(trace);
}

TResult TChannel::Run(const TJob &job) {
    if (TResult opened = FProtocol.OpenPort(); !opened)
        return opened;
    const TResult result = Operate(job);
    FProtocol.ClosePort();
    return result;
}

// The chip settles the page size; a file larger than its flash is refused before anything is
// written (a plain job's file was checked against the chip named).
TResult TChannel::Operate(const TJob &job) {
    TResult refusal;
    std::optional<TIdentified> identified = FBootloader.Detect(job.Chip, refusal);
    if (!identified)
        return refusal;
    const TChipType &chip = identified->Chip;
    if (!job.Plain && job.Operation->TakesFile)
        if (const std::optional<TBeyondFlash> beyond = Beyond(job.Firmware, chip)) {
            const TResult refusal{.What = *beyond};
            FView.Fail(refusal);
            return refusal;
        }
    return Carry(job, *identified);
}

TResult TChannel::Carry(const TJob &job, const TIdentified &identified) {
    TFirmware firmware = job.Firmware;
    if (!job.Plain) {
        firmware.FPageSize = identified.Chip.PageSize;
        PadToPages(firmware.FImage, identified.Chip.PageSize);
    }
    const TResult offered = job.Plain ? TResult{} : FProtocol.BlockSize();
    if (!offered)
        return offered;
    TIdentified begun = identified;
    begun.BlockSize = uint16_t(std::min<uint32_t>(offered.Done().Value, begun.Chip.PageSize));
    const TPlan plan = PlanOf(job, firmware, begun);
    FView.Begin(begun);
    if (plan.Session)
        if (TResult session = FBootloader.BeginSession(); !session)
            return session;
    return job.Operation->Run(FBootloader, FView, {firmware, job.Placed, plan, identified.Chip});
}
