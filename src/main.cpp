#include "main.h"

#include "platform/dialogs.h"
#include "platform/fonts.h"
#include "platform/messages.h"
#include "platform/qccom32.h"
#include "platform/tickcount.h"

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
    QCCom321 = new TQCCom32(this);
    QCCom321->setObjectName(QStringLiteral("QCCom321"));
    UseFontSubstitutes();
    setupUi(this);
    setFixedSize(320, 212);
    setWindowIcon(QIcon(QStringLiteral(":/bellorin.xpm")));
    OpenDialog = new QFileDialog(this);
    OpenDialog->setObjectName(QStringLiteral("OpenDialog"));
    OpenDialog->setNameFilter(QStringLiteral("Intel Hexadecimal (*.hex)"));
    OpenDialog->setDefaultSuffix(QStringLiteral("hex"));
    OpenDialog->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog->setFileMode(QFileDialog::AnyFile);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    ConnectHandlers();
    FormCreate(this);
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
    switch (ComboBox1->currentIndex()) {
    case 0:
        FPageSize = 64;
        break;
    case 1:
    case 2:
        FPageSize = 128;
        break;
    default:
        break;
    }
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
    // Paint at once: during a run no window messages are handled between most commands.
    Memo1->viewport()->repaint();
}

void TFirmwareForm::Delay(int32_t ms) {
    const uint32_t start = GetTickCount();
    for (;;) {
        ProcessMessages();
        if (static_cast<int32_t>(GetTickCount() - start) >= ms)
            return;
        // Sleep to the next tick rather than spin: the passes still come once per tick.
        SleepUntilTick(GetTickCount() + 1);
    }
}

void TFirmwareForm::EnableButtons() {
    Button1->setEnabled(true);
    Button2->setEnabled(true);
}

void TFirmwareForm::DisableButtons() {
    Button1->setEnabled(false);
    Button2->setEnabled(false);
}
