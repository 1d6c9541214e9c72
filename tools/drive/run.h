#pragma once
// Driving a programming run through the window, as a user does: loading a HEX file with "Load
// File", pressing "Program", and watching what the log and the progress bar showed on the way.

#include "fixture.h"
#include "support.h"
#include "window/main.h"

#include <QEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

// Presses "Load File" and picks the file at `path` (none: cancels the dialog).
inline void LoadFile(TFirmwareForm &form, TModalAnswerer &answerer, const QString &path) {
    answerer.FileAnswers = QStringList{path};
    QTest::mouseClick(Part<QPushButton>(form, "Button2"), Qt::LeftButton);
}

// Loads `image` through "Load File" from a HEX file written for it; the image must fill whole
// pages, so that the loaded image is the same. Gives whether the load completed.
inline bool LoadThroughWindow(TFirmwareForm &form, TModalAnswerer &answerer,
                              const QByteArray &image) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("firmware.hex"));
    if (!WriteHexFile(path, image))
        return false;
    LoadFile(form, answerer, path);
    const TFirmware &loaded = form.Firmware();
    return loaded.FLoaded && QByteArray(reinterpret_cast<const char *>(loaded.FImage.data()),
                                        qsizetype(loaded.FImage.size())) == image;
}

// Records what was painted: the log's last line and the bar's value at each paint of theirs,
// each only when it differs from the one painted before.
class TPaintWatch : public QObject {
    Q_OBJECT

public:
    TPaintWatch(QPlainTextEdit *memo, QProgressBar *bar) : FMemo(memo), FBar(bar) {
        FMemo->viewport()->installEventFilter(this);
        FBar->installEventFilter(this);
    }
    QStringList Lines;
    QList<int> Values;
    // Called at each new line, for tests that look at the kit at that moment.
    std::function<void(const QString &)> OnLine;

    QStringList LinesStarting(const QString &start) const {
        QStringList found;
        for (const QString &line : Lines)
            if (line.startsWith(start))
                found << line;
        return found;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::Paint)
            return false;
        if (watched == FBar && (Values.isEmpty() || Values.last() != FBar->value()))
            Values << FBar->value();
        const QStringList lines = MemoLines(FMemo);
        const QString last = lines.isEmpty() ? QString() : lines.last();
        if (watched != FBar && (Lines.isEmpty() || Lines.last() != last)) {
            Lines << last;
            if (OnLine)
                OnLine(last);
        }
        return false;
    }

private:
    QPlainTextEdit *FMemo;
    QProgressBar *FBar;
};
