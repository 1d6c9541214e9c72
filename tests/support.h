#pragma once
// Shared test helpers: answering the modal boxes and dialogs as a user would, choosing a list
// entry with the mouse, and reading the log as its lines.

#include <QFileDialog>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>

class QComboBox;
class QPlainTextEdit;

struct TBoxSeen {
    QString Title;
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
};

// While alive, watches for modal widgets: every message box is recorded and closed with OK; every
// file dialog gets the next of FileAnswers (an empty answer cancels it, no answer left cancels).
class TModalAnswerer : public QObject {
public:
    TModalAnswerer();
    QList<TBoxSeen> Boxes;
    QStringList FileAnswers;
    QStringList Texts() const;
    // Called with each box before it is closed, for tests that act while a box is up.
    std::function<void(QMessageBox *)> OnBox;

private:
    void Answer();
    QTimer FTimer;
};

// Picks entry `index` from the drop-down list with the mouse, as a user does.
void ChooseEntry(QComboBox *combo, int index);

// The log's lines, counted as the loader counts them (a final break starts no further line).
QStringList MemoLines(const QPlainTextEdit *memo);
