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
    qApp->installEventFilter(this);
}

QStringList TModalAnswerer::Texts() const {
    QStringList texts;
    for (const TBoxSeen &box : Boxes)
        texts << box.Text;
    return texts;
}

// A box or dialog shows before its modal loop runs: the answer is queued, so that it comes
// from within that loop, as the user's click would.
bool TModalAnswerer::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() != QEvent::Show)
        return false;
    if (auto *box = qobject_cast<QMessageBox *>(watched)) {
        Boxes.append({box->windowTitle(), box->text(), box->icon()});
        QMetaObject::invokeMethod(
            box, [this, box] { Answer(box); }, Qt::QueuedConnection);
    } else if (auto *dialog = qobject_cast<QFileDialog *>(watched)) {
        QMetaObject::invokeMethod(
            dialog, [this, dialog] { Answer(dialog); }, Qt::QueuedConnection);
    }
    return false;
}

// OK where the box has it; a question gets its default answer, unless OnBox answered it.
void TModalAnswerer::Answer(QMessageBox *box) {
    if (OnBox)
        OnBox(box);
    if (!box->isVisible())
        return;
    QAbstractButton *ok = box->button(QMessageBox::Ok);
    QTest::mouseClick(ok != nullptr ? ok : box->defaultButton(), Qt::LeftButton);
}

void TModalAnswerer::Answer(QFileDialog *dialog) {
    auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    Dialogs.append({dialog->directory().absolutePath(), name->text()});
    const QString answer = FileAnswers.isEmpty() ? QString() : FileAnswers.takeFirst();
    if (answer.isEmpty()) {
        dialog->reject();
        return;
    }
    // The user goes to the file's folder and types its name into the name box (which
    // selectFile() would leave alone while the box has the focus).
    const QFileInfo file(answer);
    dialog->setDirectory(file.absolutePath());
    name->setText(file.fileName());
    // QFileDialog::accept() is protected; the slot it overrides is not.
    QMetaObject::invokeMethod(dialog, "accept");
}

TShownWindow::TShownWindow(const TPortNames &ports) : TFirmwareForm(ports) {
    show();
    Exposed = QTest::qWaitForWindowExposed(this);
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
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
