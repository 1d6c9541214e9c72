#pragma once
// Driving the window as a user does: the window shown with a user who answers its modal boxes
// and dialog, its components found by their names, choosing a list entry with the mouse, reading
// the log as its lines.

#include "window/main.h"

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
// with OK (a question with its default answer), unless OnBox answered it; a dialog is recorded and
// gets the next of FileAnswers (an empty answer cancels it, no answer left cancels). Only one
// answerer may live at a time.
class TModalAnswerer : public QObject {
    Q_OBJECT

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

// The loader's window, shown, with a user who answers its boxes and dialog; its port list
// stands for the devices given.
class TShownWindow : public TFirmwareForm {
    Q_OBJECT

public:
    explicit TShownWindow(const TPortNames &ports);
    TModalAnswerer Answerer;
    bool Exposed = false; // whether it reached the screen
};

// The window's component of that name (Button1, Memo1, QCCom321, ...), as its form made it.
template <class T> T *Part(const QWidget &form, const char *name) {
    T *part = form.findChild<T *>(QString::fromLatin1(name));
    Q_ASSERT(part != nullptr);
    return part;
}

// Picks entry `index` from the drop-down list with the mouse, as a user does.
void ChooseEntry(QComboBox *combo, int index);

// The log's lines, counted as the loader counts them (a final break starts no further line).
QStringList MemoLines(const QPlainTextEdit *memo);
