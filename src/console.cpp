#include "console.h"

#include "bootloader.h"
#include "hexfile.h"
#include "platform/qccom32.h"
#include "protocol.h"
#include "stopsignals.h"
#include "view.h"

#include <QElapsedTimer>
#include <QSaveFile>

#include <algorithm>
#include <cstdio>
#include <new>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

void Print(const QString &text) {
    std::fputs(qPrintable(text), stdout);
    std::fflush(stdout);
}

namespace {

bool IsTerminal(FILE *stream) {
#ifdef Q_OS_UNIX
    return ::isatty(::fileno(stream)) == 1;
#else
    Q_UNUSED(stream);
    return false;
#endif
}

// The engine's view on a terminal or a pipe. The log's lines go to their stream (stdout, or
// stderr while stdout carries a file; none when quiet): on a terminal the line of a stage is
// rewritten in place; elsewhere a stage prints its first and its last line, so that a log file
// holds no flood of percentages. Failures go to stderr.
class TConsoleView : public TEngineView {
public:
    // inPlace: stage lines may be rewritten on a terminal (not while a trace shares it).
    TConsoleView(FILE *out, bool inPlace)
        : FOut(out), FTerminal(out != nullptr && inPlace && IsTerminal(out)) {}

    QString Stage() const { return FLine; }

    void Say(const QString &text) {
        if (FOut == nullptr)
            return;
        std::fputs(qPrintable(text), FOut);
        std::fflush(FOut);
    }

    void ShowStatus(const QString &text, TStatusMode mode) override {
        if (mode != TStatusMode::ReplaceLast)
            EndLine();
        if (mode == TStatusMode::Append) {
            FLine = text;
            Say(FTerminal ? text : text + u'\n');
            FPrinted = text;
            FOpen = FTerminal;
        } else if (mode == TStatusMode::ReplaceLast) {
            FLine = text;
            if (FTerminal)
                Say(QStringLiteral("\r\033[K") + text);
            FOpen = FTerminal;
        }
    }

    void Report(TStage stage, uint32_t done, uint32_t total) override {
        LogStage(stage, done, total);
    }

    void EndLine() {
        if (FOpen)
            Say(QStringLiteral("\n"));
        else if (FLine != FPrinted)
            Say(FLine + u'\n');
        FPrinted = FLine;
        FOpen = false;
    }

    void Fail(const TResult &failure) override {
        EndLine();
        switch (failure.Kind) {
        case TResult::NoReply:
            Diagnostic(QStringLiteral("Communication error: no reply to %1 (\"%2\") within %3 ms")
                           .arg(QLatin1String(failure.Command), QChar::fromLatin1(failure.Letter))
                           .arg(failure.Limit.count()));
            break;
        case TResult::PortNotOpened:
            Diagnostic(failure.Reason);
            Diagnostic(QStringLiteral("Error opening the serial port."));
            break;
        case TResult::NotLoaded:
            Diagnostic(QStringLiteral("You must load a file first"));
            break;
        case TResult::TooLarge:
            Diagnostic(QStringLiteral("The firmware is larger than 64 KiB."));
            break;
        default:
            break;
        }
    }

    void Conclude(const TResult &outcome) override {
        EndLine();
        if (!outcome)
            Diagnostic(QStringLiteral("Error while writing Firmware"));
    }

    bool KeepGoing() override { return StopSignal() == 0; }

private:
    FILE *const FOut;
    const bool FTerminal;
    QString FLine;
    QString FPrinted;
    bool FOpen = false;
};

QString Hex(const QByteArray &bytes) {
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

// "1 page", "3 pages".
QString Counted(size_t count, const char *noun) {
    return QStringLiteral("%1 %2%3").arg(count).arg(QLatin1String(noun), count == 1 ? "" : "s");
}

QString ChipName(const TChipType &chip) {
    return QString::fromLatin1(chip.Name);
}

// What a run stopped in the middle has left on the chip.
QString WhatWasWritten(TStage stage) {
    switch (stage) {
    case TStage::Idle:
    case TStage::Reading:
        return QStringLiteral("nothing was written");
    case TStage::Erasing:
        return QStringLiteral("the chip may be erased: program it again");
    case TStage::Writing:
        return QStringLiteral("the chip is erased and only partly written: program it again");
    case TStage::Verifying:
        break;
    }
    return QStringLiteral("every page was written, but not all read back: program it again");
}

// One run against the kit: the file, the port, the chip, then the operation through the engine.
class TKitRun {
public:
    explicit TKitRun(const TOptions &options)
        : FOptions(options), FView(Output(options), !options.Verbose) {
        FCom.SetPort(options.Port);
        if (!options.Device.isEmpty())
            TQCCom32::SetDeviceName(options.Port, options.Device);
        // Undetected, the smallest page: padding to the detected chip's page only adds to it.
        FFirmware.FPageSize = options.Chip ? options.Chip->PageSize : ChipTypes[0].PageSize;
        if (options.Verbose)
            FProtocol.Trace = [this](bool sent, const QByteArray &bytes) { Trace(sent, bytes); };
    }

    int Run() {
        FClock.start();
        if (!Prepare())
            return ExitFile;
        if (StopSignal() != 0)
            return Finish({.Kind = TResult::Stopped});
        if (!FProtocol.OpenPort())
            return ExitLink;
        const TResult result = Operate();
        FProtocol.ClosePort();
        return Finish(result);
    }

private:
    // The stage lines' stream: stdout, unless it carries the flash read, or nothing is wanted.
    static FILE *Output(const TOptions &options) {
        if (options.Quiet)
            return nullptr;
        return options.Operation == TOperation::Read && options.File == u"-" ? stderr : stdout;
    }

    bool TakesFile() const {
        return FOptions.Operation == TOperation::Program ||
               FOptions.Operation == TOperation::Verify;
    }

    // Everything that can be checked before the port is opened; the user has been told why not.
    bool Prepare() {
        if (TakesFile())
            return Load() && (!FOptions.Chip || Fits(*FOptions.Chip)) && FBootloader.MayProgram();
        if (FOptions.Operation == TOperation::Read && FOptions.File != u"-")
            return OpenOutput();
        return true;
    }

    // Every problem has been worded on stderr by then.
    bool Load() {
        try {
            FLoad = LoadHexFileTelling(FOptions.File, FFirmware);
        } catch (const Exception &) {
            return false;
        } catch (const std::bad_alloc &) {
            Diagnostic(QStringLiteral("%1: out of memory").arg(FOptions.File));
            return false;
        }
        if (FLoad.Completed && FLoad.DataBytes == 0)
            Diagnostic(FOptions.Operation == TOperation::Verify
                           ? QStringLiteral("%1: nothing to verify: the file holds no data")
                                 .arg(FOptions.File)
                           : QStringLiteral("%1: nothing to program: the file holds no data; to "
                                            "erase the kit: --erase")
                                 .arg(FOptions.File));
        return FLoad.Completed && FLoad.DataBytes > 0;
    }

    // Written to a file beside it and renamed once complete: a cut run leaves no half file.
    bool OpenOutput() {
        FSave.setFileName(FOptions.File);
        if (FSave.open(QIODevice::WriteOnly))
            return true;
        Diagnostic(QStringLiteral("cannot write %1: %2").arg(FOptions.File, FSave.errorString()));
        return false;
    }

    bool Fits(const TChipType &chip) {
        if (FFirmware.FImage.size() <= chip.FlashSize)
            return true;
        Diagnostic(QStringLiteral("%1: the image is %2 bytes, larger than the %3's flash of %4 "
                                  "bytes")
                       .arg(FOptions.File)
                       .arg(FFirmware.FImage.size())
                       .arg(ChipName(chip))
                       .arg(chip.FlashSize));
        return false;
    }

    QString Device() const { return TQCCom32::DeviceName(FCom.Port()); }

    void Trace(bool sent, const QByteArray &bytes) {
        std::fprintf(stderr, "%6lld ms %c %s\n", static_cast<long long>(FClock.elapsed()),
                     sent ? '>' : '<', bytes.toHex(' ').toUpper().constData());
    }

    // The chip to work on, checked against what the bootloader says it is; nothing when the run
    // must not go on (the user has been told why, unless a signal stopped it).
    std::optional<TChipType> Chip() {
        if (FOptions.Plain || (FOptions.Chip && FOptions.Force))
            return FOptions.Chip;
        const QByteArray reply = FProtocol.ReadSignature();
        if (StopSignal() != 0)
            return std::nullopt;
        const std::optional<TChipType> named =
            reply.size() == 3
                ? ChipBySignature({uint8_t(reply[0]), uint8_t(reply[1]), uint8_t(reply[2])})
                : std::nullopt;
        if (FOptions.Chip)
            return Matches(*FOptions.Chip, reply, named);
        if (!named)
            Diagnostic(reply.isEmpty()
                           ? QStringLiteral("nothing answered on %1: is the kit in its "
                                            "bootloader, and is this its port?")
                                 .arg(Device())
                           : QStringLiteral("no known chip answered the signature request "
                                            "(received: %1); give --chip mega8, mega16 or mega32")
                                 .arg(Hex(reply)));
        return named;
    }

    // A bootloader that does not tell its chip is taken at its word.
    std::optional<TChipType> Matches(const TChipType &chip, const QByteArray &reply,
                                     const std::optional<TChipType> &named) {
        if (reply.size() != 3 || (named && named->Name == chip.Name))
            return chip;
        if (named)
            Diagnostic(QStringLiteral("the kit is a %1, not a %2: give --chip %3, or --force")
                           .arg(ChipName(*named), ChipName(chip), ChipName(*named).toLower()));
        else
            Diagnostic(QStringLiteral("the kit's signature %1 is no %2's (%3): give --force to "
                                      "program it all the same")
                           .arg(Hex(reply), ChipName(chip),
                                Hex(QByteArray(
                                    reinterpret_cast<const char *>(chip.Signature.data()), 3))));
        return std::nullopt;
    }

    TResult Operate() {
        const std::optional<TChipType> chip = Chip();
        if (!chip)
            return {.Kind = StopSignal() != 0 ? TResult::Stopped : TResult::WrongChip};
        if (TakesFile() && !FOptions.Chip) {
            FFirmware.FPageSize = chip->PageSize;
            PadToPages(FFirmware.FImage, FFirmware.FPageSize);
            if (!Fits(*chip))
                return {.Kind = TResult::TooLarge};
        }
        if (FOptions.Operation == TOperation::Erase) {
            FView.Say(QStringLiteral("%1 on %2\n").arg(ChipName(*chip), Device()));
            return FBootloader.EraseFlash();
        }
        const TPlan plan = Plan(*chip);
        FView.Say(Header(*chip) + ModeLine(plan) + u'\n');
        switch (FOptions.Operation) {
        case TOperation::Read:
            return Read(*chip, plan);
        case TOperation::Verify:
            return Verify(plan);
        default:
            return FBootloader.ProgramFlash(plan);
        }
    }

    QString Header(const TChipType &chip) const {
        if (FOptions.Operation == TOperation::Read)
            return QStringLiteral("%1 on %2: %3 of flash into %4\n")
                .arg(ChipName(chip), Device(), Counted(chip.FlashSize, "byte"), OutputName());
        return QStringLiteral("%1 on %2: %3 in %4 from %5\n")
            .arg(ChipName(chip), Device(), Counted(FLoad.DataBytes, "byte"),
                 Counted(FLoad.DataPages(chip.PageSize), "page"), FOptions.File);
    }

    QString OutputName() const {
        return FOptions.File == u"-" ? QStringLiteral("standard output") : FOptions.File;
    }

    // A file's runs take only the pages that hold its data: after an erase the others are
    // erased already. A read takes every page. --plain asks nothing and takes every page, a byte
    // at a time, as the window does.
    TPlan Plan(const TChipType &chip) {
        if (FOptions.Plain && TakesFile())
            return EveryPage(FFirmware);
        const uint16_t pageSize = chip.PageSize;
        TPlan plan{.BlockSize =
                       FOptions.Plain ? uint16_t(0) : std::min(FProtocol.BlockSize(), pageSize)};
        const uint32_t size = TakesFile() ? uint32_t(FFirmware.FImage.size()) : chip.FlashSize;
        for (uint32_t page = 0; page * pageSize < size; ++page)
            if (!TakesFile() || FLoad.PageHoldsData(page, pageSize))
                plan.Pages.push_back(page);
        return plan;
    }

    QString ModeLine(const TPlan &plan) const {
        if (plan.BlockSize > 0)
            return QStringLiteral("block mode, %1-byte blocks").arg(plan.BlockSize);
        return FOptions.Plain ? QStringLiteral("byte mode, every page")
                              : QStringLiteral("byte mode");
    }

    TResult Read(const TChipType &chip, const TPlan &plan) {
        QByteArray flash(qsizetype(chip.FlashSize), char(0xFF));
        const TResult result = FBootloader.ReadFlash(plan, chip.PageSize, flash, TStage::Reading);
        if (!result)
            return result;
        const QByteArray text = IntelHexText(flash);
        if (FOptions.File == u"-") {
            std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
            std::fflush(stdout);
        } else if (FSave.write(text) != text.size() || !FSave.commit()) {
            Diagnostic(
                QStringLiteral("cannot write %1: %2").arg(FOptions.File, FSave.errorString()));
            return {.Kind = TResult::NotSaved};
        }
        return result;
    }

    // Every byte the file gives, against the kit's; nothing is erased or written.
    TResult Verify(const TPlan &plan) {
        QByteArray flash(qsizetype(FFirmware.FImage.size()), char(0xFF));
        const TResult result =
            FBootloader.ReadFlash(plan, FFirmware.FPageSize, flash, TStage::Verifying);
        if (!result)
            return result;
        std::optional<size_t> first;
        size_t differing = 0;
        for (size_t at = 0; at < FLoad.Placed.size(); ++at)
            if (FLoad.Placed[at] && uint8_t(flash[qsizetype(at)]) != FFirmware.FImage[at]) {
                first = first.value_or(at);
                ++differing;
            }
        if (!first)
            return result;
        Diagnostic(QStringLiteral("%1: %2 %3 from the kit's flash; the first at 0x%4: the file "
                                  "has %5, the kit %6")
                       .arg(FOptions.File, Counted(differing, "byte"),
                            differing == 1 ? QStringLiteral("differs") : QStringLiteral("differ"))
                       .arg(QStringLiteral("%1").arg(*first, 4, 16, QChar(u'0')).toUpper())
                       .arg(HexByte(FFirmware.FImage[*first]),
                            HexByte(uint8_t(flash[qsizetype(*first)]))));
        return {.Kind = TResult::Differed, .Stage = TStage::Verifying};
    }

    static QString HexByte(uint8_t byte) {
        return QStringLiteral("%1").arg(byte, 2, 16, QChar(u'0')).toUpper();
    }

    static int ExitStatus(const TResult &result) {
        switch (result.Kind) {
        case TResult::Done:
            return ExitVerified;
        case TResult::Differed:
            return ExitDiffered;
        case TResult::Stopped:
            return ExitSignalled + StopSignal();
        case TResult::NotLoaded:
        case TResult::TooLarge:
        case TResult::NotSaved:
            return ExitFile;
        case TResult::WrongChip:
            return ExitLink;
        default:
            // A read-back that got no answer is a failed verification.
            return result.Stage == TStage::Verifying ? ExitDiffered : ExitLink;
        }
    }

    QString Done(const QString &elapsed) const {
        switch (FOptions.Operation) {
        case TOperation::Read:
            return QStringLiteral("Read into %1. (%2 s)\n").arg(OutputName(), elapsed);
        case TOperation::Verify:
            return QStringLiteral("The kit holds %1. (%2 s)\n").arg(FOptions.File, elapsed);
        case TOperation::Erase:
            return QStringLiteral("Erased. (%1 s)\n").arg(elapsed);
        case TOperation::Program:
            break;
        }
        return QStringLiteral("Program send. (%1 s)\n").arg(elapsed);
    }

    // Where a run that writes stopped; reads and verifications write nothing.
    TStage WritingStage(const TResult &result) const {
        const bool writes =
            FOptions.Operation == TOperation::Program || FOptions.Operation == TOperation::Erase;
        return writes ? result.Stage : TStage::Idle;
    }

    int Finish(const TResult &result) {
        FView.EndLine();
        const QString elapsed = QString::number(double(FClock.elapsed()) / 1000.0, 'f', 1);
        if (result.Kind == TResult::Stopped)
            Diagnostic(QStringLiteral("stopped by %1%2 after %3 s; the port is released; %4")
                           .arg(SignalName(StopSignal()),
                                FView.Stage().isEmpty()
                                    ? QString()
                                    : QStringLiteral(" at \"%1\"").arg(FView.Stage()),
                                elapsed, WhatWasWritten(WritingStage(result))));
        else if (result)
            FView.Say(Done(elapsed));
        else
            FView.Say(QStringLiteral("Failed after %1 s.\n").arg(elapsed));
        return ExitStatus(result);
    }

    const TOptions &FOptions;
    TConsoleView FView;
    TFirmware FFirmware;
    THexLoad FLoad;
    QSaveFile FSave;
    TQCCom32 FCom;
    TProtocol FProtocol{FCom, FView};
    TBootloader FBootloader{FProtocol, FView, FFirmware};
    QElapsedTimer FClock;
};

} // namespace

int RunOperation(const TOptions &options) {
    return TKitRun(options).Run();
}
