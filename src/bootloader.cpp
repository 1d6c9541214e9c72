#include "main.h"

#include "platform/dialogs.h"
#include "platform/qccom32.h"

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
    }
    return false;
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
    ShowMessage(QStringLiteral("Communication error."));
    return false;
}

void TFirmwareForm::Button1Click(QObject *) {}
