#pragma once
// Shared test helpers: the window shown with a user who answers its modal boxes and dialog,
// choosing a list entry with the mouse, reading the log as its lines, and the engine's side of
// the link for tests without a window.

#include "bootloader.h"
#include "firmware.h"
#include "main.h"
#include "platform/qccom32.h"
#include "recordingview.h"

#include <QFileDialog>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QStringList>

#include <functional>

class QComboBox;
class QPlainTextEdit;

struct TBoxSeen {
    QString Title;
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
};

// Where a file dialog opened, and the name it offered.
struct TDialogSeen {
    QString Directory;
    QString Name;
};

// While alive, answers each message box and file dialog as it shows: a box is recorded and closed
// with OK; a dialog is recorded and gets the next of FileAnswers (an empty answer cancels it, no
// answer left cancels). Only one answerer may live at a time.
class TModalAnswerer : public QObject {
public:
    TModalAnswerer();
    QList<TBoxSeen> Boxes;
    QList<TDialogSeen> Dialogs;
    QStringList FileAnswers;
    QStringList Texts() const;
    // Called with each box before it is closed, for tests that act while a box is up.
    std::function<void(QMessageBox *)> OnBox;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Answer(QMessageBox *box);
    void Answer(QFileDialog *dialog);
};

// The loader's window, shown, with a user who answers its boxes and dialog.
class TShownWindow : public TFirmwareForm {
public:
    TShownWindow();
    TModalAnswerer Answerer;
    bool Exposed = false; // whether it reached the screen
};

// The engine's side of the link on port 1, as a face holds it, reporting to a recording view.
template <class TView = TRecordingView> struct TEngineLink {
    TQCCom32 Com;
    TView View;
    TFirmware Firmware;
    TBootloader Bootloader{Com, View, Firmware};
};

// Picks entry `index` from the drop-down list with the mouse, as a user does.
void ChooseEntry(QComboBox *combo, int index);

// The log's lines, counted as the loader counts them (a final break starts no further line).
QStringList MemoLines(const QPlainTextEdit *memo);
