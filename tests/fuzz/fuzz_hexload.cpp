// libFuzzer target: "Load File" on arbitrary file contents, through the real window, its dialog
// and its boxes. ASan and UBSan watch every access; a completed load must leave a whole,
// non-empty number of pages.

#include "main.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

// Answers every modal window as it shows: the file dialog with the input's file, a box with OK.
// The answer is queued, so that it lands in the window's own modal loop.
class TAnswerer : public QObject {
public:
    explicit TAnswerer(const QString &fileName) : FFileName(fileName) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::Show)
            return false;
        if (auto *dialog = qobject_cast<QFileDialog *>(watched)) {
            dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(FFileName);
            QMetaObject::invokeMethod(dialog, &QDialog::accept, Qt::QueuedConnection);
        } else if (auto *box = qobject_cast<QMessageBox *>(watched)) {
            QMetaObject::invokeMethod(box, &QDialog::accept, Qt::QueuedConnection);
        }
        return false;
    }

private:
    QString FFileName;
};

struct TFixture {
    TFixture() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        Application = new QApplication(ArgumentCount, Arguments);
        Answerer = new TAnswerer(FileName);
        Application->installEventFilter(Answerer);
        Form = new TFirmwareForm;
        Form->show();
    }

    static inline char ProgramName[] = "fuzz_hexload";
    static inline char *Arguments[] = {ProgramName, nullptr};
    static inline int ArgumentCount = 1;
    QApplication *Application = nullptr;
    QTemporaryDir Files;
    QString FileName = Files.filePath(QStringLiteral("input.hex"));
    TAnswerer *Answerer = nullptr;
    TFirmwareForm *Form = nullptr;
};

void WriteInput(const QString &fileName, const uint8_t *data, size_t size) {
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Lives as long as the process: Qt's objects must not be torn down after main returns.
    static TFixture *fixture = new TFixture;
    WriteInput(fixture->FileName, data, size);
    TFirmwareForm *form = fixture->Form;
    form->Button2->click();
    if (form->FLoaded && (form->FImage.empty() || form->FImage.size() % form->FPageSize != 0))
        std::abort();
    return 0;
}
