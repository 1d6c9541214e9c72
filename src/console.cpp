#include "console.h"

#include "bootloader.h"
#include "hexfile.h"
#include "platform/qccom32.h"
#include "protocol.h"
#include "stopsignals.h"
#include "view.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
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

QString HexDigits(uint8_t byte) {
    return QStringLiteral("%1").arg(byte, 2, 16, QChar(u'0')).toUpper();
}

QString HexByte(uint8_t byte) {
    return QStringLiteral("0x") + HexDigits(byte);
}

bool IsPrintable(char byte) {
    return byte >= 0x20 && byte < 0x7F;
}

// The bytes as text in quotes, those that are not printable ASCII as \xNN: "Y\x00\x80"; empty
// when none is printable.
QString Text(const QByteArray &bytes) {
    if (std::none_of(bytes.begin(), bytes.end(), IsPrintable))
        return {};
    QString text;
    for (const char byte : bytes)
        text += IsPrintable(byte) && byte != '\\'
                    ? QString(QChar::fromLatin1(byte))
                    : QStringLiteral("\\x") + HexDigits(uint8_t(byte));
    return u'"' + text + u'"';
}

// "0x1E 0x93 0x07"; with the text where some bytes are printable: 0x68 0x69 ("hi"). A flood
// shows its start.
QString Bytes(const QByteArray &bytes) {
    constexpr qsizetype Shown = 16;
    QStringList hex;
    for (const char byte : bytes.first(std::min(bytes.size(), Shown)))
        hex << HexByte(uint8_t(byte));
    const QString text = Text(bytes.first(std::min(bytes.size(), Shown)));
    QString shown =
        hex.join(u' ') + (text.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(text));
    if (bytes.size() > Shown)
        shown += QStringLiteral(" and %1 more").arg(bytes.size() - Shown);
    return shown;
}

QString Hex(const std::array<uint8_t, 3> &bytes) {
    return Bytes(QByteArray(reinterpret_cast<const char *>(bytes.data()), 3));
}

// "1 page", "3 pages".
QString Counted(size_t count, const char *noun) {
    return QStringLiteral("%1 %2%3").arg(count).arg(QLatin1String(noun), count == 1 ? "" : "s");
}

QString ChipName(const TChipType &chip) {
    return QString::fromLatin1(chip.Name);
}

// The first byte address at which a word read back differs, with the file's byte and the kit's.
QString FirstDifference(const TResult &differed) {
    const bool low = ((differed.Wanted ^ differed.Got) & 0xFF) != 0;
    const int shift = low ? 0 : 8;
    return QStringLiteral("the first difference at 0x%1: the file has %2, the kit %3")
        .arg(QStringLiteral("%1")
                 .arg(differed.Address + (low ? 0 : 1), 4, 16, QChar(u'0'))
                 .toUpper(),
             HexByte(uint8_t(differed.Wanted >> shift)), HexByte(uint8_t(differed.Got >> shift)));
}

// The engine's view on a terminal or a pipe. The log's lines go to their stream (stdout, or
// stderr while stdout carries a file; none when quiet): on a terminal the line of a stage is
// rewritten in place; elsewhere a stage prints its first and its last line, so that a log file
// holds no flood of percentages. Until the kit has answered, the lines are held: a kit that never
// does gets no header that names a chip. Failures go to stderr.
class TConsoleView : public TEngineView {
public:
    // inPlace: stage lines may be rewritten on a terminal (not while a trace shares it).
    TConsoleView(FILE *out, bool inPlace)
        : FOut(out), FTerminal(out != nullptr && inPlace && IsTerminal(out)) {}

    QString Device;
    // Said after a read-back difference when the kit did not confirm its chip.
    QString ChipHint;

    QString Stage() const { return FLine; }

    void Say(const QString &text) {
        if (FOut == nullptr)
            return;
        if (!FAnswered) {
            FHeld += text;
            return;
        }
        std::fputs(qPrintable(text), FOut);
        std::fflush(FOut);
    }

    // The kit has answered: what was held goes out.
    void Answered() {
        if (std::exchange(FAnswered, true))
            return;
        Say(std::exchange(FHeld, QString()));
    }

    // The run is over: what is still held named a kit that never answered.
    void Drop() {
        FHeld.clear();
        FAnswered = true;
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
        if (failure.Kind == TResult::PortNotOpened) {
            Diagnostic(failure.Reason);
            Diagnostic(QStringLiteral("Error opening the serial port."));
        } else if (failure.Kind == TResult::NoReply && !FAnswered) {
            Diagnostic(QStringLiteral("nothing answered on %1: is the kit in its bootloader, and "
                                      "is this its port?")
                           .arg(Device));
        } else if (const QString text = Failure(failure); !text.isEmpty()) {
            Diagnostic(text);
        }
    }

    void Conclude(const TResult &outcome) override {
        EndLine();
        if (outcome.Kind == TResult::Differed) {
            Diagnostic(
                QStringLiteral("Error while writing Firmware: %1").arg(FirstDifference(outcome)));
            if (!ChipHint.isEmpty())
                Diagnostic(ChipHint);
        } else if (!outcome) {
            Diagnostic(QStringLiteral("Error while writing Firmware"));
        }
    }

    bool KeepGoing() override { return StopSignal() == 0; }

private:
    QString Failure(const TResult &failure) const {
        const QString command =
            QStringLiteral("%1 (\"%2\")")
                .arg(QLatin1String(failure.Command), QChar::fromLatin1(failure.Letter));
        switch (failure.Kind) {
        case TResult::NoReply:
            return QStringLiteral("Communication error: no reply to %1 within %2 ms")
                .arg(command)
                .arg(failure.Limit.count());
        case TResult::Surplus:
            return QStringLiteral("Communication error: the kit sent more than the %1 of %2: %3")
                .arg(Counted(size_t(failure.Count), "byte"), command, Bytes(failure.Data));
        case TResult::Flood:
            return QStringLiteral("Communication error: the line floods: far more bytes than a "
                                  "reply to %1")
                .arg(command);
        case TResult::PortGone:
            return QStringLiteral("Communication error: %1 went away during %2: unplugged?")
                .arg(Device, command);
        case TResult::NotLoaded:
            return QStringLiteral("You must load a file first");
        case TResult::TooLarge:
            return QStringLiteral("The firmware is larger than 64 KiB.");
        default:
            return {};
        }
    }

    FILE *const FOut;
    const bool FTerminal;
    QString FLine;
    QString FPrinted;
    bool FOpen = false;
    bool FAnswered = false;
    QString FHeld;
};

// What a run that ended early has left on the chip; `again` the run that mends it.
QString WhatWasWritten(TStage stage, const QString &again) {
    switch (stage) {
    case TStage::Idle:
    case TStage::Reading:
        return QStringLiteral("nothing was written");
    case TStage::Erasing:
        return QStringLiteral("the chip may be erased: %1").arg(again);
    case TStage::Writing:
        return QStringLiteral("the chip is erased and only partly written: %1").arg(again);
    case TStage::Verifying:
        break;
    }
    return QStringLiteral("every page was written, but not all read back: %1").arg(again);
}

// The reason the system gives for errno.
QString SystemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Where --read puts the flash: a regular file or a new name, written beside it and renamed once
// whole, so that a cut run leaves no half file; "-" is standard output. Every failure says the
// system's own reason. Nothing but a regular file is ever replaced: a FIFO or a device (as root,
// /dev/null) is refused before anything is sent.
class TOutputFile {
public:
    explicit TOutputFile(QString name) : FName(std::move(name)) {}
    ~TOutputFile() { Abandon(); }
    TOutputFile(const TOutputFile &) = delete;
    TOutputFile &operator=(const TOutputFile &) = delete;

    bool IsStandardOutput() const { return FName == u"-"; }

    // The problem that keeps the name from taking the flash; empty when it can.
    QString Open() {
        if (IsStandardOutput())
            return {};
#ifdef Q_OS_UNIX
        return OpenBeside();
#else
        FSave.setFileName(FName);
        return FSave.open(QIODevice::WriteOnly) ? QString() : FSave.errorString();
#endif
    }

    // Empty when the text is whole in its place.
    QString Write(const QByteArray &text) {
        if (IsStandardOutput())
            return WriteStandardOutput(text);
#ifdef Q_OS_UNIX
        return WriteBeside(text);
#else
        if (FSave.write(text) == text.size() && FSave.commit())
            return {};
        return FSave.errorString();
#endif
    }

private:
    static QString WriteStandardOutput(const QByteArray &text) {
        errno = 0;
        if (std::fwrite(text.constData(), 1, size_t(text.size()), stdout) == size_t(text.size()) &&
            std::fflush(stdout) == 0)
            return {};
        return SystemReason(errno != 0 ? errno : EIO);
    }

#ifdef Q_OS_UNIX
    // A link is followed: the file it names takes the flash, and keeps its mode.
    QString OpenBeside() {
        const QByteArray name = QFile::encodeName(FName);
        struct stat target {};
        mode_t mode = 0666 & ~CurrentUmask();
        if (::stat(name.constData(), &target) == 0) {
            if (!S_ISREG(target.st_mode))
                return S_ISDIR(target.st_mode) ? QStringLiteral("a folder, not a file")
                                               : QStringLiteral("not a regular file");
            const int probe = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
            if (probe < 0)
                return SystemReason(errno);
            ::close(probe);
            mode = target.st_mode & 07777;
            FTarget = QFileInfo(FName).canonicalFilePath();
        } else if (errno != ENOENT) {
            return SystemReason(errno);
        } else {
            FTarget = QFileInfo(FName).absoluteFilePath();
        }
        QByteArray temporary = QFile::encodeName(FTarget) + ".XXXXXX";
        FFd = ::mkstemp(temporary.data());
        if (FFd < 0)
            return QStringLiteral("cannot make a file beside it in %1: %2")
                .arg(QFileInfo(FTarget).path(), SystemReason(errno));
        FTemporary = temporary;
        ::fchmod(FFd, mode);
        return {};
    }

    static mode_t CurrentUmask() {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
    }

    QString WriteBeside(const QByteArray &text) {
        for (qsizetype at = 0; at < text.size();) {
            const ssize_t n = ::write(FFd, text.constData() + at, size_t(text.size() - at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return SystemReason(n < 0 ? errno : EIO);
            at += n;
        }
        if (::fsync(FFd) != 0 || ::close(std::exchange(FFd, -1)) != 0 ||
            ::rename(FTemporary.constData(), QFile::encodeName(FTarget).constData()) != 0)
            return SystemReason(errno);
        FTemporary.clear();
        return {};
    }
#endif

    void Abandon() {
#ifdef Q_OS_UNIX
        if (FFd >= 0)
            ::close(FFd);
        if (!FTemporary.isEmpty())
            ::unlink(FTemporary.constData());
#endif
    }

    const QString FName;
#ifdef Q_OS_UNIX
    QString FTarget;
    QByteArray FTemporary;
    int FFd = -1;
#else
    QSaveFile FSave;
#endif
};

// One run against the kit: the file, the port, the chip, then the operation through the engine.
class TKitRun {
public:
    explicit TKitRun(const TOptions &options)
        : FOptions(options), FView(Output(options), !options.Verbose), FOutput(options.File) {
        FCom.SetPort(options.Port);
        if (!options.Device.isEmpty())
            TQCCom32::SetDeviceName(options.Port, options.Device);
        FView.Device = Device();
        // Undetected, the smallest page: padding to the detected chip's page only adds to it.
        FFirmware.FPageSize = options.Chip ? options.Chip->PageSize : ChipTypes[0].PageSize;
        // Held to exactly the replies the bootloader gives, and never awaited longer than the
        // line needs.
        FProtocol.Rules = {.Exact = true, .Bounded = true};
        FProtocol.Trace = [this](bool sent, const QByteArray &bytes, const TCommand &command) {
            if (!sent)
                FView.Answered();
            if (FOptions.Verbose)
                Trace(sent, bytes, command);
        };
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
        if (FOptions.Operation != TOperation::Read)
            return true;
        const QString problem = FOutput.Open();
        if (!problem.isEmpty())
            Diagnostic(QStringLiteral("cannot write %1: %2").arg(FOptions.File, problem));
        return problem.isEmpty();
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

    // "    12 ms > 41 00 00  A  set address"; what came back with its printable bytes as text.
    void Trace(bool sent, const QByteArray &bytes, const TCommand &command) {
        QString text =
            QStringLiteral("%1 ms %2 %3")
                .arg(FClock.elapsed(), 6)
                .arg(QChar(sent ? u'>' : u'<'), QString::fromLatin1(bytes.toHex(' ').toUpper()));
        const QString said = sent ? QStringLiteral("%1  %2").arg(QChar::fromLatin1(command.Letter),
                                                                 QLatin1String(command.Name))
                                  : Text(bytes);
        if (!said.isEmpty())
            text += QStringLiteral("  ") + said;
        std::fprintf(stderr, "%s\n", qPrintable(text));
    }

    // The chip to work on, checked against what the bootloader says it is; nothing when the run
    // must not go on (the user has been told why, unless a signal stopped it).
    std::optional<TChipType> Chip() {
        if (FOptions.Plain || (FOptions.Chip && FOptions.Force))
            return Unconfirmed();
        const TResult reply = FProtocol.ReadSignature();
        if (reply.Kind == TResult::Stopped)
            return std::nullopt;
        if (reply.Kind == TResult::PortGone) {
            FView.Fail(reply);
            return std::nullopt;
        }
        // A bootloader that says nothing is taken at the word of --chip.
        if (reply.Kind == TResult::NoReply && FOptions.Chip)
            return Unconfirmed();
        if (reply.Kind != TResult::Done) {
            Diagnostic(reply.Data.isEmpty()
                           ? QStringLiteral("nothing answered on %1: is the kit in its "
                                            "bootloader, and is this its port?")
                                 .arg(Device())
                           : QStringLiteral("the kit answered the signature request with %1: is "
                                            "it in its bootloader?")
                                 .arg(Bytes(reply.Data)));
            return std::nullopt;
        }
        const std::array<uint8_t, 3> signature{uint8_t(reply.Data[0]), uint8_t(reply.Data[1]),
                                               uint8_t(reply.Data[2])};
        const std::optional<TChipType> named = ChipBySignature(signature);
        if (FOptions.Chip)
            return Matches(*FOptions.Chip, signature, named);
        if (!named)
            Diagnostic(QStringLiteral("no known chip answered the signature request (received: "
                                      "%1); give --chip mega8, mega16 or mega32")
                           .arg(Hex(signature)));
        return named;
    }

    // The chip of --chip, which the kit did not confirm: a read-back difference asks about it.
    std::optional<TChipType> Unconfirmed() {
        FView.ChipHint = QStringLiteral("the kit did not confirm it is a %1: check --chip")
                             .arg(ChipName(*FOptions.Chip));
        return FOptions.Chip;
    }

    std::optional<TChipType> Matches(const TChipType &chip, const std::array<uint8_t, 3> &signature,
                                     const std::optional<TChipType> &named) {
        if (named && named->Name == chip.Name)
            return chip;
        if (named)
            Diagnostic(QStringLiteral("the kit is a %1, not a %2: give --chip %3, or --force")
                           .arg(ChipName(*named), ChipName(chip), ChipName(*named).toLower()));
        else
            Diagnostic(QStringLiteral("the kit's signature %1 is no %2's (%3): give --force to "
                                      "program it all the same")
                           .arg(Hex(signature), ChipName(chip), Hex(chip.Signature)));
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
        return FOutput.IsStandardOutput() ? QStringLiteral("standard output") : FOptions.File;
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
        FView.EndLine();
        const QString problem = FOutput.Write(IntelHexText(flash));
        if (problem.isEmpty())
            return result;
        Diagnostic(QStringLiteral("cannot write %1: %2").arg(OutputName(), problem));
        return {.Kind = TResult::NotSaved};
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
        FView.EndLine();
        Diagnostic(QStringLiteral("%1: %2 %3 from the kit's flash; the first at 0x%4: the file "
                                  "has %5, the kit %6")
                       .arg(FOptions.File, Counted(differing, "byte"),
                            differing == 1 ? QStringLiteral("differs") : QStringLiteral("differ"))
                       .arg(QStringLiteral("%1").arg(*first, 4, 16, QChar(u'0')).toUpper())
                       .arg(HexByte(FFirmware.FImage[*first]),
                            HexByte(uint8_t(flash[qsizetype(*first)]))));
        return {.Kind = TResult::Differed, .Stage = TStage::Verifying};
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

    // Where a run that writes ended early; reads and verifications write nothing.
    TStage WritingStage(const TResult &result) const {
        const bool writes =
            FOptions.Operation == TOperation::Program || FOptions.Operation == TOperation::Erase;
        return writes ? result.Stage : TStage::Idle;
    }

    QString Again() const {
        return FOptions.Operation == TOperation::Erase ? QStringLiteral("erase it again")
                                                       : QStringLiteral("program it again");
    }

    int Finish(const TResult &result) {
        FView.EndLine();
        FView.Drop();
        const QString elapsed = QString::number(double(FClock.elapsed()) / 1000.0, 'f', 1);
        const TStage writing = WritingStage(result);
        if (result.Kind == TResult::Stopped) {
            Diagnostic(QStringLiteral("stopped by %1%2 after %3 s; the port is released; %4")
                           .arg(SignalName(StopSignal()),
                                FView.Stage().isEmpty()
                                    ? QString()
                                    : QStringLiteral(" at \"%1\"").arg(FView.Stage()),
                                elapsed, WhatWasWritten(writing, Again())));
            return ExitStatus(result);
        }
        FView.Say(result ? Done(elapsed) : QStringLiteral("Failed after %1 s.\n").arg(elapsed));
        if (writing == TStage::Erasing || writing == TStage::Writing)
            Diagnostic(WhatWasWritten(writing, Again()));
        return ExitStatus(result);
    }

    const TOptions &FOptions;
    TConsoleView FView;
    TFirmware FFirmware;
    THexLoad FLoad;
    TOutputFile FOutput;
    TQCCom32 FCom;
    TProtocol FProtocol{FCom, FView};
    TBootloader FBootloader{FProtocol, FView, FFirmware};
    QElapsedTimer FClock;
};

} // namespace

int RunOperation(const TOptions &options) {
    return TKitRun(options).Run();
}
