#include "window/main.h"

#include "engine/bootloader.h"
#include "engine/hexfile.h"
#include "platform/diagnostics.h"
#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/fonts.h"
#include "platform/messages.h"
#include "platform/qccom32.h"
#include "platform/stopsignals.h"
#include "ui_main.h"
#include "window/boxes.h"
#include "wording/filewords.h"
#include "wording/kitwords.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <poll.h>
#endif

#ifdef BELLORIN_XCB
#include "platform/x11.h"

#include <functional>
#endif

namespace {

// The X server's connection: what it sends wakes a wait at once, not at the next event pass.
int DisplayConnection() {
#ifdef BELLORIN_XCB
    if (xcb_connection_t *connection = XConnection())
        return xcb_get_file_descriptor(connection);
#endif
    return -1;
}

#ifdef BELLORIN_XCB
// Qt drops the window manager's close request (WM_DELETE_WINDOW) for a window that a modal box
// blocks; this sees it on its way in and tells `closeAsked`.
class TBlockedCloseFilter : public QAbstractNativeEventFilter {
public:
    TBlockedCloseFilter(xcb_connection_t *connection, const QWidget &window,
                        std::function<void()> closeAsked)
        : FProtocols(XAtom(connection, "WM_PROTOCOLS")),
          FDelete(XAtom(connection, "WM_DELETE_WINDOW")), FWindow(window),
          FCloseAsked(std::move(closeAsked)) {}

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
        if (type != "xcb_generic_event_t" || QApplication::activeModalWidget() == nullptr)
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE)
            return false;
        const auto *client = static_cast<const xcb_client_message_event_t *>(message);
        if (client->window == FWindow.internalWinId() && client->type == FProtocols &&
            client->data.data32[0] == FDelete)
            FCloseAsked();
        return false;
    }

private:
    const xcb_atom_t FProtocols;
    const xcb_atom_t FDelete;
    const QWidget &FWindow;
    const std::function<void()> FCloseAsked;
};
#endif

} // namespace

TFirmwareForm::TFirmwareForm(const TPortNames &names, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      FUi(new Ui::TFirmwareForm), FNames(names), QCCom321(new TQCCom32(FNames, FClock, this)),
      OpenDialog(new QFileDialog(this)), FChannel(*QCCom321, *this, FClock, LaxRules),
      FDisplay(DisplayConnection()) {
    QCCom321->setObjectName(QStringLiteral("QCCom321"));
    QCCom321->WhileWaiting = [this](int descriptor, int32_t ms, bool userInput) {
        WhileWaiting(descriptor, ms, userInput);
    };
    UseFontSubstitutes();
    FUi->setupUi(this);
    setFixedSize(320, 212);
    QIcon icon;
    QDirIterator png(QStringLiteral(":/hicolor"), {QStringLiteral("bellorin.png")}, QDir::Files,
                     QDirIterator::Subdirectories);
    while (png.hasNext())
        icon.addFile(png.next());
    setWindowIcon(icon);
    OpenDialog->setObjectName(QStringLiteral("OpenDialog"));
    OpenDialog->setNameFilter(QStringLiteral("Intel Hexadecimal (*.hex)"));
    OpenDialog->setDefaultSuffix(QStringLiteral("hex"));
    OpenDialog->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog->setFileMode(QFileDialog::AnyFile);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // Listing the ports present can take a while: the window shows first.
    QMetaObject::invokeMethod(this, &TFirmwareForm::ShowPortDevices, Qt::QueuedConnection);
    ConnectHandlers();
    WatchBlockedClose();
    WhenStopSignal(this, [this] {
        Diagnostic(
            QStringLiteral("stopped by %1; the window closes").arg(SignalName(StopSignal())));
        close();
    });
    FormCreate(this);
}

// The filter leaves the application's list as it is destroyed.
TFirmwareForm::~TFirmwareForm() {
    delete FUi;
}

void TFirmwareForm::WatchBlockedClose() {
#ifdef BELLORIN_XCB
    xcb_connection_t *connection = XConnection();
    if (connection == nullptr)
        return;
    FBlockedClose =
        std::make_unique<TBlockedCloseFilter>(connection, *this, [this] { FCloseAsked = true; });
    qApp->installNativeEventFilter(FBlockedClose.get());
#endif
}

// Which device each port entry stands for, and what the system calls it ("2: COM5 — USB Serial
// Port"), for the user who hovers over the list.
void TFirmwareForm::ShowPortDevices() {
    const QList<TPortInfo> ports = FNames.Ports(FUi->ComboBox2->count());
    QStringList lines;
    for (qsizetype i = 0; i < ports.size(); ++i)
        lines << QStringLiteral("%1: %2%3")
                     .arg(i + 1)
                     .arg(ports[i].Device, ports[i].Description.isEmpty()
                                               ? QString()
                                               : QStringLiteral(" — %1").arg(ports[i].Description));
    FUi->ComboBox2->setToolTip(lines.join(u'\n'));
}

// A stop signal acts as a close; during a run it takes effect at the next command (KeepGoing),
// and the window closes once the run has released the port.
void TFirmwareForm::ConnectHandlers() {
    // `activated` is the user's choice only; a selection made in code raises no handler.
    connect(FUi->ComboBox1, &QComboBox::activated, this,
            [this] { Handle([this] { ComboBox1Change(FUi->ComboBox1); }); });
    connect(FUi->ComboBox2, &QComboBox::activated, this,
            [this] { Handle([this] { ComboBox2Change(FUi->ComboBox2); }); });
    connect(FUi->Button1, &QPushButton::clicked, this,
            [this] { Handle([this] { Button1Click(FUi->Button1); }); });
    connect(FUi->Button2, &QPushButton::clicked, this,
            [this] { Handle([this] { Button2Click(FUi->Button2); }); });
}

// A close asked for while one of the handler's boxes was up takes effect when it returns.
template <class THandler> void TFirmwareForm::Handle(THandler handler) {
    RunHandler(handler);
    if (FCloseAsked)
        close();
}

void TFirmwareForm::FormCreate(QObject *) {
    // The file dialog opens in the current directory: Button2Click points it there each time.
    FFirmware.FLoaded = false;
    FUi->ComboBox1->setCurrentIndex(0);
    FUi->ComboBox2->setCurrentIndex(0);
    FFirmware.FPageSize = 64;
}

void TFirmwareForm::ComboBox1Change(QObject *) {
    const int index = FUi->ComboBox1->currentIndex();
    if (index >= 0 && size_t(index) < ChipTypes.size())
        FFirmware.FPageSize = ChipTypes[size_t(index)].PageSize;
    FFirmware.FLoaded = false;
}

void TFirmwareForm::ComboBox2Change(QObject *) {
    QCCom321->SetPort(FUi->ComboBox2->currentIndex() + 1);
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

void TFirmwareForm::ShowStatus(const QString &text, TStatusMode mode) {
    switch (mode) {
    case TStatusMode::Clear:
        FUi->Memo1->clear();
        break;
    case TStatusMode::Append:
        AppendLine(FUi->Memo1, text);
        break;
    case TStatusMode::ReplaceLast:
        ReplaceLastLine(FUi->Memo1, text);
        break;
    default:
        return;
    }
    // Paint at once: the line stands for the command under way, not for the next wait.
    FUi->Memo1->viewport()->repaint();
}

void TFirmwareForm::Delay(int32_t ms) {
    const uint32_t start = FClock.Now();
    for (;;) {
        FInput.Release();
        ProcessMessages();
        if (static_cast<int32_t>(FClock.Now() - start) >= ms)
            return;
        HandleEvents(true, FClock.MillisecondsUntil(start + uint32_t(ms)));
    }
}

namespace {

// Blocks until the port has input or hangs up, the display has input (true) or ms pass.
bool BlockOn(int port, int display, int32_t ms) {
#ifdef Q_OS_UNIX
    pollfd fds[2] = {{port, POLLIN, 0}, {display, POLLIN, 0}};
    return ::poll(fds, display >= 0 ? 2 : 1, ms) > 0 && fds[1].revents != 0;
#else
    Q_UNUSED(port);
    Q_UNUSED(display);
    Q_UNUSED(ms);
    return false;
#endif
}

} // namespace

// What the channel runs while it waits for the kit: the window's events are handled before
// blocking, while the command and its reply are on the wire, so that a reply is taken the moment
// it is in; at least every EventPeriod and whenever the display has input, never on each wake.
void TFirmwareForm::WhileWaiting(int descriptor, int32_t ms, bool userInput) {
    using TClock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(EventPeriod);
    if (TClock::now() - FLastEvents >= period) {
        HandleEvents(userInput, 0);
        FLastEvents = TClock::now();
    }
    const auto untilEvents =
        std::chrono::ceil<std::chrono::milliseconds>(FLastEvents + period - TClock::now());
    const int32_t block = std::clamp<int32_t>(int32_t(untilEvents.count()), 0, std::max(ms, 0));
    // Without a descriptor (Windows), the port's own notifier wakes the event loop.
    if (descriptor < 0) {
        HandleEvents(userInput, block);
        FLastEvents = TClock::now();
    } else if (BlockOn(descriptor, FDisplay, block)) {
        HandleEvents(userInput, 0);
        FLastEvents = TClock::now();
    }
}

// The window stays alive in every wait of a run; what the user clicks or types meanwhile waits
// for the run's message points, so no choice changes in the middle of a page. The port's own
// notifier is left out: the waits read the port themselves.
void TFirmwareForm::HandleEvents(bool userInput, int32_t blockMs) {
    if (userInput)
        FInput.Release();
    FInput.Holding = !userInput;
    QTimer wake;
    if (blockMs > 0) {
        wake.setSingleShot(true);
        wake.setTimerType(Qt::PreciseTimer);
        wake.start(blockMs);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents |
                                        QEventLoop::ExcludeSocketNotifiers);
    }
    QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
    FInput.Holding = false;
}

void TFirmwareForm::SetProgress(int percent) {
    FUi->ProgressBar1->setValue(percent);
    // Paint at once, as the log does.
    FUi->ProgressBar1->repaint();
}

// The log's lines and the bar, as the run goes: each stage's line added as it begins, with its
// percentage in place after that; the erase's begins the log anew.
void TFirmwareForm::Progress(const TProgress &progress) {
    const TStage stage = progress.Stage;
    if (stage == TStage::Erasing) {
        ShowStatus(QString(), TStatusMode::Clear);
        ShowStatus(Text(StageLine(stage)), TStatusMode::Append);
        return;
    }
    const uint16_t percent = Percent(progress.Done, progress.Total);
    SetProgress(stage == TStage::Idle ? 0 : percent);
    if (stage == TStage::Idle)
        return;
    if (progress.Done == 0)
        ShowStatus(Text(StageLine(stage)), TStatusMode::Append);
    else
        ShowStatus(Text(ProgressLine(stage, percent)), TStatusMode::ReplaceLast);
}

// A read-back that matched leaves the bar at 0; one that did not, where it stood.
void TFirmwareForm::Ended(TStage stage, bool ok) {
    if (stage == TStage::Verifying && ok)
        SetProgress(0);
    ShowStatus(Text(EndLine(stage, ok)), TStatusMode::ReplaceLast);
}

// The terminal that started the window also gets why a port did not open.
void TFirmwareForm::Fail(const TResult &failure) {
    if (const TPortNotOpened *refused = failure.As<TPortNotOpened>())
        Diagnostic(Text(refused->Reason));
    if (const QString text = BoxText(failure); !text.isEmpty())
        ::ShowMessage(text);
}

void TFirmwareForm::Conclude(const TResult &outcome) {
    ::ShowMessage(outcome ? QStringLiteral("Program send.")
                          : QStringLiteral("Error while writing Firmware"));
}

// A closed window, or a stop signal, ends the run under way.
bool TFirmwareForm::KeepGoing() {
    return isVisible() && !FCloseAsked && StopSignal() == 0;
}

void TFirmwareForm::EnableButtons() {
    FUi->Button1->setEnabled(true);
    FUi->Button2->setEnabled(true);
}

void TFirmwareForm::DisableButtons() {
    FUi->Button1->setEnabled(false);
    FUi->Button2->setEnabled(false);
}

void TFirmwareForm::Button1Click(QObject *) {
    if (const TResult refused = MayProgram(FFirmware); !refused)
        return Fail(refused);
    DisableButtons();
    ShowStatus(QString(), TStatusMode::Clear);
    Delay(10);
    if (KeepGoing())
        ProgramFlash();
    EnableButtons();
}

// The chip and the page size as they are now: a chip type chosen in the pause before the port
// opens is the one the run writes with.
TJob TFirmwareForm::WindowJob() const {
    const auto chip = size_t(std::max(FUi->ComboBox1->currentIndex(), 0));
    return {.Operation = &Operations::Program,
            .Firmware = FFirmware,
            .Chip = {.Given = ChipTypes[std::min(chip, ChipTypes.size() - 1)], .Ask = false},
            .Plain = true};
}

void TFirmwareForm::ProgramFlash() {
    FChannel.Run(WindowJob());
}

void TFirmwareForm::Button2Click(QObject *) {
    OpenDialog->setDirectory(QDir::currentPath());
    LoadChosenFile();
}

void TFirmwareForm::OfferFile(const QString &fileName) {
    const QFileInfo file(fileName);
    OpenDialog->setDirectory(file.absolutePath());
    OpenDialog->selectFile(file.fileName());
    LoadChosenFile();
}

// From the moment the dialog is accepted, only a completed load leaves a file loaded. A file that
// cannot be read, or a field that is no number, is the platform's error and reaches its general
// error report; the terminal that started the window gets what is wrong.
void TFirmwareForm::LoadChosenFile() {
    if (OpenDialog->exec() != QDialog::Accepted)
        return;
    const QString fileName = OpenDialog->selectedFiles().constFirst();
    FFirmware.FLoaded = false;
    QString reason;
    const std::optional<TBytes> bytes = ReadFileBytes(fileName, reason);
    if (!bytes) {
        const THexFault unreadable{.Problem = THexProblem::Unreadable,
                                   .Reason = reason.toStdString()};
        Diagnostic(Text(FileProblem(unreadable, fileName.toStdString())));
        return ShowErrorReport(EFOpenError::ForFile(fileName).Message());
    }
    const THexLoad load = LoadHexBytes(*bytes, FFirmware);
    if (load.Completed())
        return;
    Diagnostic(Text(FileProblem(*load.Fault, fileName.toStdString())));
    if (load.Fault->Problem == THexProblem::NotANumber)
        return ShowErrorReport(QStringLiteral("'$%1' is not a valid integer value")
                                   .arg(QString::fromLatin1(load.Fault->Field)));
    ::ShowMessage(BoxText({.What = TFileRefused{*load.Fault}}));
}
