// The main window: start state, the two selectors, its look, the log, the wait and the general
// error report. The button gating during a run is tst_program's.

#include "main.h"
#include "platform/dialogs.h"
#include "platform/qccom32.h"
#include "platform/tickcount.h"
#include "support.h"

#include <QTest>
#include <QTimer>

#include <memory>

namespace {

QStringList Entries(const QComboBox *combo) {
    QStringList entries;
    for (int i = 0; i < combo->count(); ++i)
        entries << combo->itemText(i);
    return entries;
}

} // namespace

class TWindowTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void startState();
    void chipTypeSetsPageSizeAndClearsLoaded_data();
    void chipTypeSetsPageSizeAndClearsLoaded();
    void selectionInCodeRaisesNoHandler();
    void portChoiceSetsPort();
    void windowLooksAsDesigned();
    void tabOrderTakesPortBeforeChipType();
    void captionsFitAndNameTheirControls();
    void showStatus_data();
    void showStatus();
    void delayHandlesMessagesAtLeastOnce_data();
    void delayHandlesMessagesAtLeastOnce();
    void delayCrossesTickWrap();
    void errorReportAppendsPeriod_data();
    void errorReportAppendsPeriod();
    void handlerErrorReachesReportAndWindowRunsOn();

private:
    std::unique_ptr<TShownWindow> FWindow;
};

void TWindowTest::init() {
    SetTickCount(0);
    FWindow = std::make_unique<TShownWindow>();
    QVERIFY(FWindow->Exposed);
}

void TWindowTest::cleanup() {
    FWindow.reset();
}

// What the user sees before touching anything; the port stays free for other programs. The
// first choices' page size and port are tst_program's (programsThroughTheWindow).
void TWindowTest::startState() {
    QCOMPARE(FWindow->ComboBox1->currentText(), QStringLiteral("Mega8"));
    QCOMPARE(FWindow->ComboBox2->currentText(), QStringLiteral("1"));
    QCOMPARE(FWindow->Memo1->toPlainText(), QString());
    QCOMPARE(FWindow->ProgressBar1->value(), 0);
    QVERIFY(!FWindow->QCCom321->Opened());
}

void TWindowTest::chipTypeSetsPageSizeAndClearsLoaded_data() {
    QTest::addColumn<QList<int>>("choices");
    QTest::addColumn<QList<int>>("pageSizes");
    QTest::newRow("Mega16") << QList<int>{1} << QList<int>{128};
    QTest::newRow("Mega16, Mega32, Mega8") << QList<int>{1, 2, 0} << QList<int>{128, 128, 64};
    QTest::newRow("Mega8 again") << QList<int>{0} << QList<int>{64};
    QTest::newRow("Mega32 twice") << QList<int>{2, 2} << QList<int>{128, 128};
}

void TWindowTest::chipTypeSetsPageSizeAndClearsLoaded() {
    QFETCH(QList<int>, choices);
    QFETCH(QList<int>, pageSizes);
    for (int i = 0; i < choices.size(); ++i) {
        FWindow->FLoaded = true; // as after a completed load
        ChooseEntry(FWindow->ComboBox1, choices[i]);
        QCOMPARE(FWindow->ComboBox1->currentIndex(), choices[i]);
        QCOMPARE(int(FWindow->FPageSize), pageSizes[i]);
        QVERIFY(!FWindow->FLoaded);
    }
}

void TWindowTest::selectionInCodeRaisesNoHandler() {
    FWindow->FLoaded = true;
    FWindow->ComboBox1->setCurrentIndex(1);
    FWindow->ComboBox2->setCurrentIndex(2);
    QCOMPARE(FWindow->FPageSize, 64);
    QVERIFY(FWindow->FLoaded);
    QCOMPARE(FWindow->QCCom321->Port(), 1);
}

void TWindowTest::portChoiceSetsPort() {
    ChooseEntry(FWindow->ComboBox2, 2);
    QCOMPARE(FWindow->QCCom321->Port(), 3);
    QVERIFY(!FWindow->QCCom321->Opened());
    ChooseEntry(FWindow->ComboBox2, 2);
    QCOMPARE(FWindow->QCCom321->Port(), 3);
    QVERIFY(!FWindow->QCCom321->Opened());
    // The keyboard works as well as the mouse.
    FWindow->ComboBox2->setFocus();
    QTest::keyClick(FWindow->ComboBox2, Qt::Key_Down);
    QCOMPARE(FWindow->QCCom321->Port(), 4);
}

void TWindowTest::windowLooksAsDesigned() {
    QCOMPARE(FWindow->windowTitle(), QStringLiteral("vostel programmloader"));
    QCOMPARE(FWindow->size(), QSize(320, 212));
    QCOMPARE(FWindow->minimumSize(), FWindow->maximumSize());
    const Qt::WindowFlags flags = FWindow->windowFlags();
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    // An icon named after a missing file is not null either, but it has no sizes.
    const QList<QSize> iconSizes = FWindow->windowIcon().availableSizes();
    QVERIFY(iconSizes.contains(QSize(16, 16)));
    QVERIFY(iconSizes.contains(QSize(256, 256)));
    QCOMPARE(FWindow->Label2->text(), QStringLiteral("COM-Port :"));
    QCOMPARE(FWindow->Label1->text(), QStringLiteral("Chip-type:"));
    QCOMPARE(FWindow->Button1->text(), QStringLiteral("Program"));
    QCOMPARE(FWindow->Button2->text(), QStringLiteral("Load File"));
    QCOMPARE(Entries(FWindow->ComboBox1), (QStringList{"Mega8", "Mega16", "Mega32"}));
    QCOMPARE(Entries(FWindow->ComboBox2), (QStringList{"1", "2", "3", "4"}));
    QVERIFY(!FWindow->ComboBox1->isEditable());
    QVERIFY(!FWindow->ComboBox2->isEditable());
    QCOMPARE(FWindow->ProgressBar1->minimum(), 0);
    QCOMPARE(FWindow->ProgressBar1->maximum(), 100);
    QCOMPARE(FWindow->OpenDialog->nameFilters(),
             QStringList{QStringLiteral("Intel Hexadecimal (*.hex)")});
}

void TWindowTest::tabOrderTakesPortBeforeChipType() {
    FWindow->activateWindow();
    FWindow->Memo1->setFocus();
    QTRY_VERIFY(FWindow->Memo1->hasFocus());
    const QList<QWidget *> order = {FWindow->Button1, FWindow->Button2, FWindow->ComboBox2,
                                    FWindow->ComboBox1, FWindow->Memo1};
    for (QWidget *next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

void TWindowTest::captionsFitAndNameTheirControls() {
    // Labels draw their text edge to edge; buttons and lists need room for their frame.
    const QList<std::tuple<QWidget *, QString, int>> captions = {
        {FWindow->Label1, FWindow->Label1->text(), 0},
        {FWindow->Label2, FWindow->Label2->text(), 0},
        {FWindow->Button1, FWindow->Button1->text(), 8},
        {FWindow->Button2, FWindow->Button2->text(), 8},
        {FWindow->ComboBox1, QStringLiteral("Mega32"), 24}};
    for (const auto &[widget, caption, frame] : captions)
        QVERIFY2(widget->fontMetrics().horizontalAdvance(caption) <= widget->width() - frame,
                 qPrintable(caption));
    const QList<QWidget *> controls = {FWindow->Memo1,   FWindow->ProgressBar1, FWindow->Button1,
                                       FWindow->Button2, FWindow->ComboBox1,    FWindow->ComboBox2};
    for (QWidget *control : controls)
        QVERIFY2(!control->accessibleName().isEmpty(), qPrintable(control->objectName()));
    QCOMPARE(FWindow->Button1->accessibleName(), FWindow->Button1->text());
    QCOMPARE(FWindow->Label1->buddy(), FWindow->ComboBox1);
    QCOMPARE(FWindow->Label2->buddy(), FWindow->ComboBox2);
}

using TStatusSteps = QList<std::pair<QString, int>>;

void TWindowTest::showStatus_data() {
    QTest::addColumn<TStatusSteps>("steps");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("three appended, fourth replaces")
        << TStatusSteps{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 2}} << QStringList{"a", "b", "d"};
    QTest::newRow("mode 0 empties") << TStatusSteps{{"a", 1}, {"b", 1}, {"", 0}} << QStringList{};
    QTest::newRow("mode 3 and -1 change nothing")
        << TStatusSteps{{"a", 1}, {"x", 3}, {"y", -1}} << QStringList{"a"};
    QTest::newRow("mode 2 on an empty log") << TStatusSteps{{"only", 2}} << QStringList{"only"};
    QTest::newRow("mode 2 twice replaces the same line")
        << TStatusSteps{{"a", 1}, {"b", 1}, {"c", 2}, {"d", 2}} << QStringList{"a", "d"};
    QTest::newRow("append after replace")
        << TStatusSteps{{"a", 1}, {"b", 2}, {"c", 1}} << QStringList{"b", "c"};
}

void TWindowTest::showStatus() {
    QFETCH(TStatusSteps, steps);
    QFETCH(QStringList, lines);
    for (const auto &[text, mode] : steps)
        FWindow->ShowStatus(text, mode);
    QCOMPARE(MemoLines(FWindow->Memo1), lines);
}

void TWindowTest::delayHandlesMessagesAtLeastOnce_data() {
    QTest::addColumn<int>("ms");
    QTest::newRow("0") << 0;
    QTest::newRow("-5") << -5;
    QTest::newRow("1") << 1;
}

void TWindowTest::delayHandlesMessagesAtLeastOnce() {
    QFETCH(int, ms);
    bool handled = false;
    QMetaObject::invokeMethod(
        FWindow.get(), [&handled] { handled = true; }, Qt::QueuedConnection);
    const uint32_t start = GetTickCount();
    FWindow->Delay(ms);
    QVERIFY(handled);
    QVERIFY(static_cast<int32_t>(GetTickCount() - start) >= ms);
}

void TWindowTest::delayCrossesTickWrap() {
    int passes = 0;
    QTimer everyPass;
    connect(&everyPass, &QTimer::timeout, [&passes] { ++passes; });
    everyPass.start(0);
    // Set just before the start is taken, so that the wrap still lies ahead on a slow machine.
    SetTickCount(0xFFFFFFFAu);
    const uint32_t start = GetTickCount();
    FWindow->Delay(10);
    const uint32_t end = GetTickCount();
    QVERIFY(end < start); // the counter wrapped during the wait
    QVERIFY(static_cast<int32_t>(end - start) >= 10);
    QVERIFY(passes >= 2); // messages were handled on the way, not only once
}

void TWindowTest::errorReportAppendsPeriod_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "'$0G' is not a valid integer value"
                            << "'$0G' is not a valid integer value.";
    QTest::newRow("period") << "Done."
                            << "Done.";
    QTest::newRow("quote below period") << "Cannot open file 'x'"
                                        << "Cannot open file 'x'";
    QTest::newRow("bang below period") << "Stop!"
                                       << "Stop!";
    QTest::newRow("digit above period") << "code 7"
                                        << "code 7.";
    QTest::newRow("empty") << ""
                           << "";
}

void TWindowTest::errorReportAppendsPeriod() {
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(ErrorReportText(message), shown);
}

void TWindowTest::handlerErrorReachesReportAndWindowRunsOn() {
    QPushButton thrower(QStringLiteral("throw"), FWindow.get());
    thrower.show();
    connect(&thrower, &QPushButton::clicked, FWindow.get(), [] {
        RunHandler(
            [] { throw EConvertError(QStringLiteral("'$0G' is not a valid integer value")); });
    });
    QTest::mouseClick(&thrower, Qt::LeftButton);
    const QList<TBoxSeen> &boxes = FWindow->Answerer.Boxes;
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].Text, QStringLiteral("'$0G' is not a valid integer value."));
    QCOMPARE(boxes[0].Icon, QMessageBox::Critical);
    QCOMPARE(boxes[0].Title, QCoreApplication::applicationName());
    // The window goes on: its handlers still run.
    ChooseEntry(FWindow->ComboBox1, 1);
    QCOMPARE(FWindow->FPageSize, 128);
}

QTEST_MAIN(TWindowTest)
#include "tst_window.moc"
