// The main window: start state, the two selectors, the log, the wait, the button gating and the
// general error report.

#include "main.h"
#include "platform/dialogs.h"
#include "platform/qccom32.h"
#include "platform/tickcount.h"
#include "support.h"

#include <QTest>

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
    void buttonGating();
    void errorReportAppendsPeriod_data();
    void errorReportAppendsPeriod();
    void handlerErrorReachesReportAndWindowRunsOn();

private:
    TFirmwareForm *Form = nullptr;
};

void TWindowTest::init() {
    SetTickCount(0);
    Form = new TFirmwareForm;
    Form->show();
    QVERIFY(QTest::qWaitForWindowExposed(Form));
}

void TWindowTest::cleanup() {
    delete Form;
    Form = nullptr;
}

void TWindowTest::startState() {
    QCOMPARE(Form->ComboBox1->currentText(), QStringLiteral("Mega8"));
    QCOMPARE(Form->ComboBox2->currentText(), QStringLiteral("1"));
    QCOMPARE(Form->FPageSize, 64);
    QCOMPARE(Form->QCCom321->Port(), 1);
    QVERIFY(!Form->QCCom321->Opened());
    QVERIFY(!Form->FLoaded);
    QVERIFY(Form->FImage.empty());
    QCOMPARE(Form->FReply, (std::array<uint8_t, 8>{}));
    QCOMPARE(Form->Memo1->toPlainText(), QString());
    QCOMPARE(Form->ProgressBar1->value(), 0);
    QVERIFY(Form->Button1->isEnabled());
    QVERIFY(Form->Button2->isEnabled());
    QCOMPARE(Form->QCCom321->Baud, 19200);
    QCOMPARE(Form->QCCom321->Handshaking, hsNone);
    QCOMPARE(Form->QCCom321->ResponseTime, 1000u);
    QVERIFY(!Form->QCCom321->ShowErrors);
    QVERIFY(!Form->QCCom321->AllowEvents);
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
        Form->FLoaded = true; // as after a completed load
        ChooseEntry(Form->ComboBox1, choices[i]);
        QCOMPARE(Form->ComboBox1->currentIndex(), choices[i]);
        QCOMPARE(int(Form->FPageSize), pageSizes[i]);
        QVERIFY(!Form->FLoaded);
    }
}

void TWindowTest::selectionInCodeRaisesNoHandler() {
    Form->FLoaded = true;
    Form->ComboBox1->setCurrentIndex(1);
    Form->ComboBox2->setCurrentIndex(2);
    QCOMPARE(Form->FPageSize, 64);
    QVERIFY(Form->FLoaded);
    QCOMPARE(Form->QCCom321->Port(), 1);
}

void TWindowTest::portChoiceSetsPort() {
    ChooseEntry(Form->ComboBox2, 2);
    QCOMPARE(Form->QCCom321->Port(), 3);
    QVERIFY(!Form->QCCom321->Opened());
    ChooseEntry(Form->ComboBox2, 2);
    QCOMPARE(Form->QCCom321->Port(), 3);
    QVERIFY(!Form->QCCom321->Opened());
    // The keyboard works as well as the mouse.
    Form->ComboBox2->setFocus();
    QTest::keyClick(Form->ComboBox2, Qt::Key_Down);
    QCOMPARE(Form->QCCom321->Port(), 4);
}

void TWindowTest::windowLooksAsDesigned() {
    QCOMPARE(Form->windowTitle(), QStringLiteral("vostel programmloader"));
    QCOMPARE(Form->size(), QSize(320, 212));
    QCOMPARE(Form->minimumSize(), Form->maximumSize());
    const Qt::WindowFlags flags = Form->windowFlags();
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    // An icon named after a missing file is not null either, but it has no sizes.
    const QList<QSize> iconSizes = Form->windowIcon().availableSizes();
    QVERIFY(iconSizes.contains(QSize(16, 16)));
    QVERIFY(iconSizes.contains(QSize(256, 256)));
    const QList<std::pair<QWidget *, QRect>> places = {
        {Form->Label2, {20, 148, 60, 13}},     {Form->Label1, {20, 116, 60, 13}},
        {Form->Memo1, {16, 8, 300, 73}},       {Form->ProgressBar1, {16, 80, 300, 16}},
        {Form->Button1, {220, 110, 75, 25}},   {Form->Button2, {220, 142, 75, 25}},
        {Form->ComboBox2, {104, 144, 89, 21}}, {Form->ComboBox1, {104, 112, 89, 21}},
    };
    for (const auto &[widget, rect] : places)
        QCOMPARE(widget->geometry(), rect);
    QCOMPARE(Form->Label2->text(), QStringLiteral("COM-Port :"));
    QCOMPARE(Form->Label1->text(), QStringLiteral("Chip-type:"));
    QCOMPARE(Form->Button1->text(), QStringLiteral("Program"));
    QCOMPARE(Form->Button2->text(), QStringLiteral("Load File"));
    QCOMPARE(Form->ComboBox1->count(), 3);
    QCOMPARE(Form->ComboBox2->count(), 4);
    QVERIFY(!Form->ComboBox1->isEditable());
    QVERIFY(!Form->ComboBox2->isEditable());
    QCOMPARE(Form->ProgressBar1->minimum(), 0);
    QCOMPARE(Form->ProgressBar1->maximum(), 100);
    QCOMPARE(Form->OpenDialog->defaultSuffix(), QStringLiteral("hex"));
    QCOMPARE(Form->OpenDialog->nameFilters(),
             QStringList{QStringLiteral("Intel Hexadecimal (*.hex)")});
}

void TWindowTest::tabOrderTakesPortBeforeChipType() {
    Form->activateWindow();
    Form->Memo1->setFocus();
    QTRY_VERIFY(Form->Memo1->hasFocus());
    const QList<QWidget *> order = {Form->Button1, Form->Button2, Form->ComboBox2, Form->ComboBox1,
                                    Form->Memo1};
    for (QWidget *next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

void TWindowTest::captionsFitAndNameTheirControls() {
    // Labels draw their text edge to edge; buttons and lists need room for their frame.
    const QList<std::tuple<QWidget *, QString, int>> captions = {
        {Form->Label1, Form->Label1->text(), 0},
        {Form->Label2, Form->Label2->text(), 0},
        {Form->Button1, Form->Button1->text(), 8},
        {Form->Button2, Form->Button2->text(), 8},
        {Form->ComboBox1, QStringLiteral("Mega32"), 24}};
    for (const auto &[widget, caption, frame] : captions)
        QVERIFY2(widget->fontMetrics().horizontalAdvance(caption) <= widget->width() - frame,
                 qPrintable(caption));
    const QList<QWidget *> controls = {Form->Memo1,   Form->ProgressBar1, Form->Button1,
                                       Form->Button2, Form->ComboBox1,    Form->ComboBox2};
    for (QWidget *control : controls)
        QVERIFY2(!control->accessibleName().isEmpty(), qPrintable(control->objectName()));
    QCOMPARE(Form->Button1->accessibleName(), Form->Button1->text());
    QCOMPARE(Form->Label1->buddy(), Form->ComboBox1);
    QCOMPARE(Form->Label2->buddy(), Form->ComboBox2);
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
        Form->ShowStatus(text, mode);
    QCOMPARE(MemoLines(Form->Memo1), lines);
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
        Form, [&handled] { handled = true; }, Qt::QueuedConnection);
    const uint32_t start = GetTickCount();
    Form->Delay(ms);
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
    Form->Delay(10);
    const uint32_t end = GetTickCount();
    QVERIFY(end < start); // the counter wrapped during the wait
    QVERIFY(static_cast<int32_t>(end - start) >= 10);
    QVERIFY(passes >= 2); // messages were handled on the way, not only once
}

void TWindowTest::buttonGating() {
    Form->DisableButtons();
    QVERIFY(!Form->Button1->isEnabled());
    QVERIFY(!Form->Button2->isEnabled());
    QVERIFY(Form->ComboBox1->isEnabled());
    QVERIFY(Form->ComboBox2->isEnabled());
    QVERIFY(Form->Memo1->isEnabled());
    Form->EnableButtons();
    QVERIFY(Form->Button1->isEnabled());
    QVERIFY(Form->Button2->isEnabled());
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
    QPushButton thrower(QStringLiteral("throw"), Form);
    thrower.show();
    connect(&thrower, &QPushButton::clicked, Form, [] {
        RunHandler(
            [] { throw EConvertError(QStringLiteral("'$0G' is not a valid integer value")); });
    });
    TModalAnswerer answerer;
    QTest::mouseClick(&thrower, Qt::LeftButton);
    QCOMPARE(answerer.Boxes.size(), 1);
    QCOMPARE(answerer.Boxes[0].Text, QStringLiteral("'$0G' is not a valid integer value."));
    QCOMPARE(answerer.Boxes[0].Icon, QMessageBox::Critical);
    QCOMPARE(answerer.Boxes[0].Title, QCoreApplication::applicationName());
    // The window goes on: its handlers still run.
    ChooseEntry(Form->ComboBox1, 1);
    QCOMPARE(Form->FPageSize, 128);
}

QTEST_MAIN(TWindowTest)
#include "tst_window.moc"
