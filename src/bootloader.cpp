#include "main.h"

#include "platform/dialogs.h"
#include "platform/qccom32.h"

#include <QProgressBar>

#include <algorithm>
#include <string_view>

namespace {

constexpr int CountedPolls = 40000;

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

bool AwaitCounted(TFirmwareForm &form, char letter) {
    TQCCom32 &com = *form.QCCom321;
    com.SetEndOfResponse(QString());
    const int count = CountAwaited(letter);
    for (int poll = 0; poll < CountedPolls; ++poll) {
        if (com.InCount() >= count) {
            const QByteArray reply = com.ReadResponse();
            const auto taken = std::min<qsizetype>(reply.size(), qsizetype(form.FReply.size()));
            std::copy_n(reply.begin(), taken, form.FReply.begin());
            return true;
        }
        // A closed link (its device vanished, or a port change did not reopen it) never answers.
        if (!com.Opened())
            return false;
        form.Delay(1);
        // A window closed meanwhile ends the run here.
        if (!form.isVisible())
            return false;
    }
    return false;
}

void SetProgress(QProgressBar *bar, int value) {
    bar->setValue(value);
    // Between most commands no messages are handled: paint at once.
    bar->repaint();
}

// The page's words go into the bootloader's page buffer from its start, then the page is written.
bool WritePage(TFirmwareForm &form, uint32_t page) {
    const uint32_t start = page * form.FPageSize;
    if (!form.SendCommand('A', 0))
        return false;
    for (uint32_t at = start; at < start + form.FPageSize; at += 2)
        if (!form.SendCommand('c', form.FImage[at]) || !form.SendCommand('C', form.FImage[at + 1]))
            return false;
    if (!form.SendCommand('A', int32_t(start >> 1)))
        return false;
    // A page that failed to write was reported; the run goes on, unless the window was closed
    // while the report was up.
    return form.SendCommand('m', -1) || form.isVisible();
}

} // namespace

bool TFirmwareForm::OpenPort() {
    if (QCCom321->Open())
        return true;
    ShowMessage(QStringLiteral("Error opening the serial port."));
    return false;
}

void TFirmwareForm::ClosePort() {
    QCCom321->Close();
}

bool TFirmwareForm::SendCommand(char letter, int32_t argument) {
    QCCom321->Write(Frame(letter, argument));
    if (letter == 'y')
        return true;
    if (AwaitsCr(letter) ? AwaitCr(*QCCom321, letter) : AwaitCounted(*this, letter))
        return true;
    // Once the window is closed, the run only ends.
    if (isVisible())
        ShowMessage(QStringLiteral("Communication error."));
    return false;
}

void TFirmwareForm::Button1Click(QObject *) {
    if (!FLoaded) {
        ShowMessage(QStringLiteral("You must load a file first"));
        return;
    }
    // The bootloader's word address has 16 bits.
    if (FImage.size() >= 65536) {
        ShowMessage(QStringLiteral("The firmware is larger than 64 KiB."));
        return;
    }
    DisableButtons();
    ShowStatus(QString(), 0);
    Delay(10);
    if (isVisible() && OpenPort()) {
        ProgramFlash();
        ClosePort();
    }
    EnableButtons();
}

void TFirmwareForm::ProgramFlash() {
    const auto pages = uint16_t(FImage.size() / FPageSize);
    ShowStatus(QString(), 0);
    ShowStatus(QStringLiteral("Erase Program Memory..."), 1);
    if (!SendCommand('e', -1))
        return;
    ShowStatus(QStringLiteral("Erase Program Memory... OK"), 2);
    ShowStatus(QStringLiteral("Programing Memory..."), 1);
    SetProgress(ProgressBar1, 0);
    for (uint32_t page = 0; page < pages; ++page) {
        if (!WritePage(*this, page))
            return;
        const auto percent = uint16_t((page + 1) * 100 / pages);
        SetProgress(ProgressBar1, percent);
        ShowStatus(QStringLiteral("Programing Memory...%1%").arg(percent), 2);
    }
    const int result = VerifyFlash();
    if (!isVisible())
        return;
    if (result == 0) {
        ShowStatus(QStringLiteral("Verifyng Memory...OK"), 2);
        SendCommand('y', -1);
        ShowMessage(QStringLiteral("Program send."));
    } else {
        ShowStatus(QStringLiteral("Verifyng Memory...FAILED"), 2);
        ShowMessage(QStringLiteral("Error while writing Firmware"));
    }
    SetProgress(ProgressBar1, 0);
}

int TFirmwareForm::VerifyFlash() {
    SetProgress(ProgressBar1, 0);
    ShowStatus(QStringLiteral("Memory Verification..."), 1);
    if (!SendCommand('A', 0))
        return 2;
    const auto length = uint32_t(FImage.size());
    const uint32_t words = length / 2;
    // The length enters as 16 bits. With a word to read it is never 0: runs refuse 64 KiB.
    const auto divisor = uint16_t(uint16_t(length % 65536) / 2);
    for (uint32_t word = 0; word < words; ++word) {
        if (!SendCommand('R', -1))
            return 2;
        if (FReply[0] != FImage[2 * word + 1] || FReply[1] != FImage[2 * word])
            return 1;
        const auto percent = uint16_t((word + 1) * 100 / divisor);
        if (percent > ProgressBar1->value()) {
            SetProgress(ProgressBar1, percent);
            ShowStatus(QStringLiteral("Memory Verification...%1%").arg(percent), 2);
        }
    }
    SetProgress(ProgressBar1, 0);
    return 0;
}
