/*
 * Plays the user for window tests. A 2 ms timer finds the active modal box or file dialog and
 * answers it, while two free functions pick a combo entry by mouse and read a memo as lines.
 * FileAnswers and OnBox are to be set before the action that opens a modal.
 */
#include "support.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

TModalAnswerer::TModalAnswerer() {
    connect(&FTimer, &QTimer::timeout, this, &TModalAnswerer::Answer);
    // The timer also ticks inside a modal's own event loop, so a test blocked in exec() still gets
    // its answer.
    FTimer.start(2);
}

QStringList TModalAnswerer::Texts() const {
    QStringList texts;
    for (const TBoxSeen &box : Boxes)
        texts << box.Text;
    return texts;
}

void TModalAnswerer::Answer() {
    QWidget *modal = QApplication::activeModalWidget();
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        if (!box->isVisible())
            return;
        Boxes.append({box->windowTitle(), box->text(), box->icon()});
        if (OnBox)
            OnBox(box);
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    } else if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
        if (!dialog->isVisible())
            return;
        // An empty entry and an empty list both cancel: {"", "/tmp/a.hex"} cancels the first
        // dialog and names a.hex in the second.
        const QString answer = FileAnswers.isEmpty() ? QString() : FileAnswers.takeFirst();
        if (answer.isEmpty()) {
            dialog->reject();
        } else {
            // The user goes to the file's folder and types its name into the name box (which
            // selectFile() would leave alone while the box has the focus).
            const QFileInfo file(answer);
            dialog->setDirectory(file.absolutePath());
            dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))
                ->setText(file.fileName());
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object.
            QMetaObject::invokeMethod(dialog, "accept");
        }
    }
}

void ChooseEntry(QComboBox *combo, int index) {
    combo->showPopup();
    QAbstractItemView *view = combo->view();
    QTRY_VERIFY(view->isVisible());
    const QRect item = view->visualRect(view->model()->index(index, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
    QTRY_VERIFY(!view->isVisible());
}

QStringList MemoLines(const QPlainTextEdit *memo) {
    QStringList lines = memo->toPlainText().split(u'\n');
    // "a\nb\n" splits into "a", "b" and "", giving two lines; an empty memo gives none.
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
