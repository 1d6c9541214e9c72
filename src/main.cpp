#include "main.h"

#include "platform/dialogs.h"
#include "platform/fonts.h"
#include "platform/messages.h"
#include "platform/stringlist.h"
#include "platform/tickcount.h"

#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>

TFirmwareForm *FirmwareForm = nullptr;

TFirmwareForm::TFirmwareForm(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
    QCCom321->setObjectName(QStringLiteral("QCCom321"));
    UseFontSubstitutes();
    setupUi(this);
    setFixedSize(320, 212);
    // The icons are resources of this static library: the linker keeps them only when named.
    Q_INIT_RESOURCE(resources);
    QIcon icon;
    QDirIterator png(QStringLiteral(":/hicolor"), {QStringLiteral("bellorin.png")}, QDir::Files,
                     QDirIterator::Subdirectories);
    while (png.hasNext())
        icon.addFile(png.next());
    setWindowIcon(icon);
    OpenDialog = new QFileDialog(this);
    OpenDialog->setObjectName(QStringLiteral("OpenDialog"));
    OpenDialog->setNameFilter(QStringLiteral("Intel Hexadecimal (*.hex)"));
    OpenDialog->setDefaultSuffix(QStringLiteral("hex"));
    OpenDialog->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog->setFileMode(QFileDialog::AnyFile);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    ShowPortDevices();
    ConnectHandlers();
    FormCreate(this);
}

// Which device each port entry stands for, for the user who hovers over the list.
void TFirmwareForm::ShowPortDevices() {
    QStringList devices;
    for (int port = 1; port <= ComboBox2->count(); ++port)
        devices << QStringLiteral("%1: %2").arg(port).arg(TQCCom32::DeviceName(port));
    ComboBox2->setToolTip(devices.join(u'\n'));
}

void TFirmwareForm::ConnectHandlers() {
    // `activated` is the user's choice only; a selection made in code raises no handler.
    connect(ComboBox1, &QComboBox::activated, this,
            [this] { RunHandler([this] { ComboBox1Change(ComboBox1); }); });
    connect(ComboBox2, &QComboBox::activated, this,
            [this] { RunHandler([this] { ComboBox2Change(ComboBox2); }); });
    connect(Button1, &QPushButton::clicked, this,
            [this] { RunHandler([this] { Button1Click(Button1); }); });
    connect(Button2, &QPushButton::clicked, this,
            [this] { RunHandler([this] { Button2Click(Button2); }); });
}

void TFirmwareForm::FormCreate(QObject *) {
    // The file dialog opens in the current directory: Button2Click points it there each time.
    FLoaded = false;
    ComboBox1->setCurrentIndex(0);
    ComboBox2->setCurrentIndex(0);
    FPageSize = 64;
}

void TFirmwareForm::ComboBox1Change(QObject *) {
    const int index = ComboBox1->currentIndex();
    if (index >= 0 && size_t(index) < ChipTypes.size())
        FPageSize = ChipTypes[size_t(index)].PageSize;
    FLoaded = false;
}

void TFirmwareForm::ComboBox2Change(QObject *) {
    QCCom321->SetPort(ComboBox2->currentIndex() + 1);
}

namespace {

// The log's lines are counted as the edit control counts them: a break at the very end of the
// text starts no further line.
int LineCount(const QTextDocument *doc) {
    const int blocks = doc->blockCount();
    return doc->lastBlock().text().isEmpty() ? blocks - 1 : blocks;
}

void AppendLine(QPlainTextEdit *memo, const QString &text) {
    QTextCursor cursor(memo->document()->lastBlock());
    if (cursor.block().text().isEmpty()) {
        cursor.insertText(text + u'\n');
    } else {
        cursor.movePosition(QTextCursor::EndOfBlock);
        cursor.insertText(u'\n' + text);
    }
}

void ReplaceLastLine(QPlainTextEdit *memo, const QString &text) {
    const int last = LineCount(memo->document()) - 1;
    // With no line at all, the line that holds the caret is the one replaced.
    QTextCursor cursor(last < 0 ? memo->textCursor().block()
                                : memo->document()->findBlockByNumber(last));
    cursor.movePosition(QTextCursor::StartOfBlock);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.insertText(text);
}

} // namespace

void TFirmwareForm::ShowStatus(const QString &text, int32_t mode) {
    switch (mode) {
    case 0:
        Memo1->clear();
        break;
    case 1:
        AppendLine(Memo1, text);
        break;
    case 2:
        ReplaceLastLine(Memo1, text);
        break;
    default:
        return;
    }
    // Paint at once: the line stands for the command under way, not for the next wait.
    Memo1->viewport()->repaint();
}

void TFirmwareForm::Delay(int32_t ms) {
    const uint32_t start = GetTickCount();
    for (;;) {
        FInput.Release();
        ProcessMessages();
        if (static_cast<int32_t>(GetTickCount() - start) >= ms)
            return;
        WaitForEvents(MillisecondsUntilTick(start + uint32_t(ms)), true);
    }
}

// The window stays alive in every wait of a run; what the user clicks or types meanwhile waits
// for the run's message points, so no choice changes in the middle of a page.
void TFirmwareForm::WaitForEvents(int32_t ms, bool userInput) {
    if (userInput)
        FInput.Release();
    FInput.Holding = !userInput;
    TEngineView::WaitForEvents(ms, userInput);
    FInput.Holding = false;
}

void TFirmwareForm::SetProgress(int percent) {
    ProgressBar1->setValue(percent);
    // Paint at once, as the log does.
    ProgressBar1->repaint();
}

int TFirmwareForm::Progress() const {
    return ProgressBar1->value();
}

void TFirmwareForm::ShowMessage(const QString &text) {
    ::ShowMessage(text);
}

// A closed window ends the run under way.
bool TFirmwareForm::KeepGoing() {
    return isVisible();
}

void TFirmwareForm::EnableButtons() {
    Button1->setEnabled(true);
    Button2->setEnabled(true);
}

void TFirmwareForm::DisableButtons() {
    Button1->setEnabled(false);
    Button2->setEnabled(false);
}

void TFirmwareForm::Button1Click(QObject *) {
    if (!FBootloader.MayProgram())
        return;
    DisableButtons();
    ShowStatus(QString(), 0);
    Delay(10);
    if (KeepGoing() && OpenPort()) {
        ProgramFlash();
        ClosePort();
    }
    EnableButtons();
}

void TFirmwareForm::ProgramFlash() {
    FBootloader.ProgramFlash();
}

int TFirmwareForm::VerifyFlash() {
    return FBootloader.VerifyFlash();
}

bool TFirmwareForm::OpenPort() {
    return FBootloader.OpenPort();
}

void TFirmwareForm::ClosePort() {
    FBootloader.ClosePort();
}

bool TFirmwareForm::SendCommand(char letter, int32_t argument) {
    return FBootloader.SendCommand(letter, argument);
}

void TFirmwareForm::Button2Click(QObject *) {
    OpenDialog->setDirectory(QDir::currentPath());
    if (OpenDialog->exec() != QDialog::Accepted)
        return;
    if (!LoadHexFile(OpenDialog->selectedFiles().constFirst(), FFirmware).Completed)
        ShowMessage(QStringLiteral("Error reading the file."));
}

int32_t TFirmwareForm::ScanHexFile(const TStringList &lines) const {
    return ::ScanHexFile(lines);
}

void TFirmwareForm::ParseHexLine(std::string_view line, THexData &data, THexRecord &record) const {
    ::ParseHexLine(line, data, record);
}
