#include "bootloader.h"

#include "platform/qccom32.h"
#include "platform/tickcount.h"
#include "view.h"

#include <algorithm>
#include <string_view>

namespace {

// The counted wait's limit: 40000 polls a millisecond apart, as ticks of the count.
constexpr int32_t CountedTicks = 40000;
constexpr int32_t SignatureTime = 1000;

QByteArray Frame(char letter, int32_t argument) {
    QByteArray frame(1, letter);
    if (letter == 'A' || letter == 'X')
        frame += char(argument >> 8);
    if (letter == 'A' || letter == 'X' || argument >= 0)
        frame += char(argument);
    return frame;
}

bool AwaitsCr(char letter) {
    return std::string_view("ACDIXcefm").find(letter) != std::string_view::npos;
}

int CountAwaited(char letter) {
    switch (letter) {
    case 'R':
        return 2;
    case 's':
        return 3;
    default:
        return 1;
    }
}

bool AwaitCr(TQCCom32 &com, char letter) {
    com.SetEndOfResponse(QStringLiteral("#13#"));
    com.ResponseTime = letter == 'e' ? 3000 : 200;
    com.ReadResponse();
    return !com.TimedOut();
}

} // namespace

TBootloader::TBootloader(TQCCom32 &com, TEngineView &view, const TFirmware &firmware)
    : FCom(com), FView(view), FFirmware(firmware) {
    // A CR reply is awaited with the window alive and the user's input kept for later. A stop
    // asked for meanwhile lets the command under way finish (within its limit) and takes effect
    // at the next one.
    FCom.Idle = [this](int32_t ms) { FView.WaitForEvents(ms, false); };
}

bool TBootloader::OpenPort() {
    if (FCom.Open())
        return true;
    Diagnostic(FCom.OpenError());
    FView.ShowMessage(QStringLiteral("Error opening the serial port."));
    return false;
}

void TBootloader::ClosePort() {
    FCom.Close();
}

bool TBootloader::SendCommand(char letter, int32_t argument) {
    // Once the user has ended the run, nothing more goes out and nothing more is reported.
    if (!FView.KeepGoing())
        return false;
    FCom.Write(Frame(letter, argument));
    if (letter == 'y')
        return true;
    if (AwaitsCr(letter) ? AwaitCr(FCom, letter) : AwaitCounted(CountAwaited(letter)))
        return true;
    if (FView.KeepGoing())
        FView.ShowMessage(QStringLiteral("Communication error."));
    return false;
}

// Taken the moment its bytes are in. The wait handles the window's messages, user input too, as
// the polls of a counted reply always did; so a port chosen meanwhile takes effect at once.
bool TBootloader::AwaitBytes(int count, int32_t ticks) {
    FCom.SetEndOfResponse(QString());
    const uint32_t end = GetTickCount() + uint32_t(ticks);
    while (FCom.InCount() < count) {
        // A closed link (its device vanished, or a port change did not reopen it) never answers.
        if (!FCom.Opened() || !FView.KeepGoing() || int32_t(GetTickCount() - end) >= 0)
            return false;
        FView.WaitForEvents(MillisecondsUntilTick(end), true);
    }
    return true;
}

bool TBootloader::AwaitCounted(int count) {
    if (!AwaitBytes(count, CountedTicks))
        return false;
    const QByteArray reply = FCom.ReadResponse();
    const auto taken = std::min<qsizetype>(reply.size(), qsizetype(FReply.size()));
    std::copy_n(reply.begin(), taken, FReply.begin());
    return true;
}

QByteArray TBootloader::ReadSignature() {
    if (!FView.KeepGoing())
        return {};
    FCom.Write(Frame('s', -1));
    AwaitBytes(3, SignatureTime);
    return FCom.ReadResponse();
}

bool TBootloader::MayProgram() {
    if (!FFirmware.FLoaded) {
        FView.ShowMessage(QStringLiteral("You must load a file first"));
        return false;
    }
    // The bootloader's word address has 16 bits.
    if (FFirmware.FImage.size() >= 65536) {
        FView.ShowMessage(QStringLiteral("The firmware is larger than 64 KiB."));
        return false;
    }
    return true;
}

// The page's words go into the bootloader's page buffer from its start, then the page is written.
// The page size is the run's, taken once: a chip type chosen while a box is up must not stretch a
// page beyond the image.
bool TBootloader::WritePage(uint32_t page, uint16_t pageSize) {
    const std::vector<uint8_t> &image = FFirmware.FImage;
    const uint32_t start = page * pageSize;
    if (!SendCommand('A', 0))
        return false;
    for (uint32_t at = start; at < start + pageSize; at += 2)
        if (!SendCommand('c', image[at]) || !SendCommand('C', image[at + 1]))
            return false;
    if (!SendCommand('A', int32_t(start >> 1)))
        return false;
    // A page that failed to write was reported; the run goes on, unless the user ended it while
    // the report was up.
    return SendCommand('m', -1) || FView.KeepGoing();
}

TOutcome TBootloader::ProgramFlash() {
    const uint16_t pageSize = FFirmware.FPageSize;
    const auto pages = uint16_t(FFirmware.FImage.size() / pageSize);
    FView.ShowStatus(QString(), 0);
    FView.ShowStatus(QStringLiteral("Erase Program Memory..."), 1);
    if (!SendCommand('e', -1))
        return FView.KeepGoing() ? TOutcome::LinkFailed : TOutcome::Stopped;
    FView.ShowStatus(QStringLiteral("Erase Program Memory... OK"), 2);
    FView.ShowStatus(QStringLiteral("Programing Memory..."), 1);
    FView.SetProgress(0);
    for (uint32_t page = 0; page < pages; ++page) {
        if (!WritePage(page, pageSize))
            return FView.KeepGoing() ? TOutcome::LinkFailed : TOutcome::Stopped;
        const auto percent = uint16_t((page + 1) * 100 / pages);
        FView.SetProgress(percent);
        FView.ShowStatus(QStringLiteral("Programing Memory...%1%").arg(percent), 2);
    }
    const int result = VerifyFlash();
    if (!FView.KeepGoing())
        return TOutcome::Stopped;
    if (result == 0) {
        FView.ShowStatus(QStringLiteral("Verifyng Memory...OK"), 2);
        SendCommand('y', -1);
        FView.ShowMessage(QStringLiteral("Program send."));
    } else {
        FView.ShowStatus(QStringLiteral("Verifyng Memory...FAILED"), 2);
        FView.ShowMessage(QStringLiteral("Error while writing Firmware"));
    }
    FView.SetProgress(0);
    return result == 0 ? TOutcome::Verified : TOutcome::Differed;
}

int TBootloader::VerifyFlash() {
    const std::vector<uint8_t> &image = FFirmware.FImage;
    FView.SetProgress(0);
    FView.ShowStatus(QStringLiteral("Memory Verification..."), 1);
    if (!SendCommand('A', 0))
        return 2;
    const auto length = uint32_t(image.size());
    const uint32_t words = length / 2;
    // The length enters as 16 bits. With a word to read it is never 0: runs refuse 64 KiB.
    const auto divisor = uint16_t(uint16_t(length % 65536) / 2);
    for (uint32_t word = 0; word < words; ++word) {
        if (!SendCommand('R', -1))
            return 2;
        if (FReply[0] != image[2 * word + 1] || FReply[1] != image[2 * word])
            return 1;
        const auto percent = uint16_t((word + 1) * 100 / divisor);
        if (percent > FView.Progress()) {
            FView.SetProgress(percent);
            FView.ShowStatus(QStringLiteral("Memory Verification...%1%").arg(percent), 2);
        }
    }
    FView.SetProgress(0);
    return 0;
}
