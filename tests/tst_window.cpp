// The main window: start state, the two selectors, its look, the log, the wait and the general
// error report. The button gating during a run is tst_program's.

#include "platform/dialogs.h"
#include "platform/qccom32.h"
#include "platform/tickcount.h"
#include "run.h"
#include "support.h"
#include "testing.h"
#include "window/main.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// Copies the item texts in index order, so two snapshots of a list can be compared as plain string
// lists.
QStringList Entries(const QComboBox *combo) {
    QStringList entries;
    for (int i = 0; i < combo->count(); ++i)
        entries << combo->itemText(i);
    return entries;
}

} // namespace

// Qt Test calls init and cleanup around each test function, and again for each data row, so a test
// starts from a newly built window and leaves nothing in it for the next one.
class TWindowTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void startState();
    // Qt Test pairs a table with its test by name: the test's name plus "_data". Rename both
    // together, or QFETCH finds no data.
    void chipTypeSetsPageSizeAndClearsLoaded_data();
    void chipTypeSetsPageSizeAndClearsLoaded();
    void selectionInCodeRaisesNoHandler();
    void portChoiceSetsPort();
    void portTipNamesEachPort();
    void windowLooksAsDesigned();
    void listsTakeNoTypedEntries();
    void barShowsPercentages();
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
    // The pointer belongs to the form, so it is good only until cleanup destroys the window.
    template <class T> T *Window(const char *name) const { return Part<T>(*FWindow, name); }
    // Loads an image through "Load File", as after a completed load.
    bool Load() const { return LoadThroughWindow(*FWindow, FWindow->Answerer, FixtureImage(128)); }

    // Owned by the fixture: built in init, destroyed in cleanup.
    std::unique_ptr<TShownWindow> FWindow;
};

void TWindowTest::init() {
    ResetSignals();
    FWindow = std::make_unique<TShownWindow>(TestPorts());
    QVERIFY(FWindow->Exposed);
}

void TWindowTest::cleanup() {
    // Destroyed here rather than by the next assignment in init: make_unique builds the new window
    // before the old one is released, and then two answerers would be alive at once.
    FWindow.reset();
    ResetSignals();
}

// What the user sees before touching anything; the port stays free for other programs. The
// first choices' page size and port are tst_program's (programsThroughTheWindow).
void TWindowTest::startState() {
    QCOMPARE(Window<QComboBox>("ComboBox1")->currentText(), QStringLiteral("Mega8"));
    QCOMPARE(Window<QComboBox>("ComboBox2")->currentText(), QStringLiteral("1"));
    QCOMPARE(Window<QPlainTextEdit>("Memo1")->toPlainText(), QString());
    QCOMPARE(Window<QProgressBar>("ProgressBar1")->value(), 0);
    QVERIFY(!Window<TQCCom32>("QCCom321")->Opened());
}

// The two lists run in parallel: choices[i] is an index into the chip list, and pageSizes[i] is
// the page size expected right after it is picked.
void TWindowTest::chipTypeSetsPageSizeAndClearsLoaded_data() {
    QTest::addColumn<QList<int>>("choices");
    QTest::addColumn<QList<int>>("pageSizes");
    QTest::newRow("Mega16") << QList<int>{1} << QList<int>{128};
    QTest::newRow("Mega16, Mega32, Mega8") << QList<int>{1, 2, 0} << QList<int>{128, 128, 64};
    // Index 0 is already current in a new window, so this row checks that picking the same entry
    // again still drops the loaded image.
    QTest::newRow("Mega8 again") << QList<int>{0} << QList<int>{64};
    QTest::newRow("Mega32 twice") << QList<int>{2, 2} << QList<int>{128, 128};
}

void TWindowTest::chipTypeSetsPageSizeAndClearsLoaded() {
    QFETCH(QList<int>, choices);
    QFETCH(QList<int>, pageSizes);
    auto *chips = Window<QComboBox>("ComboBox1");
    // A reference, not a copy, so the checks in the loop read the form's present state.
    const TFirmware &firmware = FWindow->Firmware();
    for (int i = 0; i < choices.size(); ++i) {
        // Loading before each choice sets FLoaded, so the check below can only pass if the choice
        // itself cleared it. The 128-byte image fills whole pages at either size: two of 64 or one
        // of 128.
        QVERIFY(Load());
        ChooseEntry(chips, choices[i]);
        QCOMPARE(chips->currentIndex(), choices[i]);
        QCOMPARE(int(firmware.FPageSize), pageSizes[i]);
        QVERIFY(!firmware.FLoaded);
    }
}

// QComboBox emits activated() only for a user's choice, but currentIndexChanged() for changes made
// in code too. A handler tied to the latter would fail here.
void TWindowTest::selectionInCodeRaisesNoHandler() {
    QVERIFY(Load());
    Window<QComboBox>("ComboBox1")->setCurrentIndex(1);
    Window<QComboBox>("ComboBox2")->setCurrentIndex(2);
    // Mega8's page size stays although the list now stands on Mega16; likewise the port stays 1
    // although its list shows 3.
    QCOMPARE(FWindow->Firmware().FPageSize, 64);
    QVERIFY(FWindow->Firmware().FLoaded);
    QCOMPARE(Window<TQCCom32>("QCCom321")->Port(), 1);
}

// Entry index 2 reads "3" and gives port 3. Choosing it again must change nothing, and neither
// choice may open the port.
void TWindowTest::portChoiceSetsPort() {
    auto *ports = Window<QComboBox>("ComboBox2");
    const auto *com = Window<TQCCom32>("QCCom321");
    ChooseEntry(ports, 2);
    QCOMPARE(com->Port(), 3);
    QVERIFY(!com->Opened());
    ChooseEntry(ports, 2);
    QCOMPARE(com->Port(), 3);
    QVERIFY(!com->Opened());
    // The keyboard works as well as the mouse.
    ports->setFocus();
    // Down moves the list from index 2 to index 3, whose entry is port 4.
    QTest::keyClick(ports, Qt::Key_Down);
    QCOMPARE(com->Port(), 4);
}

// Windows' names: the tip over the list says which port each entry is, and what Windows calls it.
void TWindowTest::portTipNamesEachPort() {
    // Two ports are present for four entries. The second entry takes COM5, not COM2, and the
    // entries left over fall back to COM3 and COM4 without a description. The "usb" field does not
    // appear in the tip.
    TPortNames names;
    names.ComNames = true;
    names.Present = QStringList{"COM1|Communications Port", "COM5|USB Serial Port|usb"};
    // The names are handed over at construction, so the fixture's own window cannot serve here.
    TShownWindow window(names);
    // Retried until it matches or times out, so the tip may also be filled in after the window is
    // shown.
    QTRY_COMPARE(Part<QComboBox>(window, "ComboBox2")->toolTip(),
                 QStringLiteral("1: COM1 — Communications Port\n2: COM5 — USB Serial Port\n"
                                "3: COM3\n4: COM4"));
}

// The texts are what the user reads; the flags are all that the window manager is told.
void TWindowTest::windowLooksAsDesigned() {
    QCOMPARE(FWindow->windowTitle(), QStringLiteral("vostel programmloader"));
    QCOMPARE(FWindow->size(), QSize(320, 212));
    // Not resizable: the layout is fixed.
    FWindow->resize(640, 480);
    QCOMPARE(FWindow->size(), QSize(320, 212));
    const Qt::WindowFlags flags = FWindow->windowFlags();
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    // An icon named after a missing file is not null either, but it has no sizes.
    const QList<QSize> iconSizes = FWindow->windowIcon().availableSizes();
    QVERIFY(iconSizes.contains(QSize(16, 16)));
    QVERIFY(iconSizes.contains(QSize(256, 256)));
    QCOMPARE(Window<QLabel>("Label2")->text(), QStringLiteral("COM-Port :"));
    QCOMPARE(Window<QLabel>("Label1")->text(), QStringLiteral("Chip-type:"));
    QCOMPARE(Window<QPushButton>("Button1")->text(), QStringLiteral("Program"));
    QCOMPARE(Window<QPushButton>("Button2")->text(), QStringLiteral("Load File"));
    // The order counts as well as the texts, since the other tests choose entries by index. The
    // parentheses keep the commas of the braced list from splitting the macro's arguments.
    QCOMPARE(Entries(Window<QComboBox>("ComboBox1")), (QStringList{"Mega8", "Mega16", "Mega32"}));
    QCOMPARE(Entries(Window<QComboBox>("ComboBox2")), (QStringList{"1", "2", "3", "4"}));
}

// An editable list would take the typed text as a new entry on Return. (Typing searches the
// entries by their start: the texts start none of them.)
void TWindowTest::listsTakeNoTypedEntries() {
    const QList<std::pair<const char *, QString>> typed = {{"ComboBox1", "Z80"},
                                                           {"ComboBox2", "9"}};
    for (const auto &[name, text] : typed) {
        auto *combo = Window<QComboBox>(name);
        const QStringList entries = Entries(combo);
        const QString current = combo->currentText();
        combo->setFocus();
        QTest::keyClicks(combo, text);
        QTest::keyClick(combo, Qt::Key_Return);
        QCOMPARE(Entries(combo), entries);
        QCOMPARE(combo->currentText(), current);
    }
}

// A run reports whole percentages: the bar stands for 0 to 100 of them.
void TWindowTest::barShowsPercentages() {
    auto *bar = Window<QProgressBar>("ProgressBar1");
    for (const int percent : {0, 1, 37, 100}) {
        // QProgressBar scales the value to its range for the text and ignores values outside it.
        // With a maximum of 200, the value 1 would read "0%"; with a maximum of 50, the value 100
        // would not be taken.
        bar->setValue(percent);
        QCOMPARE(bar->text(), QStringLiteral("%1%").arg(percent));
    }
}

void TWindowTest::tabOrderTakesPortBeforeChipType() {
    auto *memo = Window<QPlainTextEdit>("Memo1");
    // A widget reports focus only while its window is the active one, so the loop below must not
    // start before that has happened.
    FWindow->activateWindow();
    memo->setFocus();
    QTRY_VERIFY(memo->hasFocus());
    const QList<QWidget *> order = {Window<QPushButton>("Button1"), Window<QPushButton>("Button2"),
                                    Window<QComboBox>("ComboBox2"), Window<QComboBox>("ComboBox1"),
                                    memo};
    // Five presses for five stops: starting in the memo, the last one must come back to it. The
    // first press also shows that the memo passes Tab on instead of keeping it as text.
    for (QWidget *next : order) {
        // Sent to whichever widget has the focus now, so each press continues from where the
        // previous one landed.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

namespace {

// The labels that a screen reader reads out for a control.
QList<QObject *> LabelsOf(QWidget *control) {
    QList<QObject *> labels;
    const QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(control);
    // Each relation pairs an interface with its role. A QLabel appears here when the control is
    // set as its buddy.
    for (const auto &relation : accessible->relations(QAccessible::Label))
        labels << relation.first->object();
    return labels;
}

} // namespace

void TWindowTest::captionsFitAndNameTheirControls() {
    auto *chipLabel = Window<QLabel>("Label1");
    auto *portLabel = Window<QLabel>("Label2");
    auto *program = Window<QPushButton>("Button1");
    auto *load = Window<QPushButton>("Button2");
    auto *chips = Window<QComboBox>("ComboBox1");
    auto *ports = Window<QComboBox>("ComboBox2");
    // Labels draw their text edge to edge; buttons and lists need room for their frame.
    const QList<std::tuple<QWidget *, QString, int>> captions = {
        {chipLabel, chipLabel->text(), 0},
        {portLabel, portLabel->text(), 0},
        {program, program->text(), 8},
        {load, load->text(), 8},
        {chips, QStringLiteral("Mega32"), 24}};
    // Measured in the widget's own font. A button 80 pixels wide, for example, leaves 72 for its
    // caption.
    for (const auto &[widget, caption, frame] : captions)
        QVERIFY2(widget->fontMetrics().horizontalAdvance(caption) <= widget->width() - frame,
                 qPrintable(caption));
    // The accessible name is what a screen reader announces; nothing else shows it.
    const QList<QWidget *> controls = {Window<QPlainTextEdit>("Memo1"),
                                       Window<QProgressBar>("ProgressBar1"),
                                       program,
                                       load,
                                       chips,
                                       ports};
    for (QWidget *control : controls)
        QVERIFY2(!control->accessibleName().isEmpty(), qPrintable(control->objectName()));
    QCOMPARE(program->accessibleName(), program->text());
    // Comparing the whole list also catches a second label, or the two labels being swapped.
    QCOMPARE(LabelsOf(chips), QList<QObject *>{chipLabel});
    QCOMPARE(LabelsOf(ports), QList<QObject *>{portLabel});
}

using TStatusSteps = QList<std::pair<QString, TStatusMode>>;

// Each row plays its steps in order on a new log; "lines" is what must be left at the end.
void TWindowTest::showStatus_data() {
    QTest::addColumn<TStatusSteps>("steps");
    QTest::addColumn<QStringList>("lines");
    const TStatusMode clear = TStatusMode::Clear;
    const TStatusMode append = TStatusMode::Append;
    const TStatusMode replace = TStatusMode::ReplaceLast;
    QTest::newRow("three appended, fourth replaces")
        << TStatusSteps{{"a", append}, {"b", append}, {"c", append}, {"d", replace}}
        << QStringList{"a", "b", "d"};
    QTest::newRow("Clear empties")
        << TStatusSteps{{"a", append}, {"b", append}, {"", clear}} << QStringList{};
    // The casts make values that match no enumerator; neither "x" nor "y" may reach the log.
    QTest::newRow("modes out of range change nothing")
        << TStatusSteps{{"a", append},
                        {"x", static_cast<TStatusMode>(7)},
                        {"y", static_cast<TStatusMode>(-1)}}
        << QStringList{"a"};
    // With no last line to replace, the text becomes the first line.
    QTest::newRow("ReplaceLast on an empty log")
        << TStatusSteps{{"only", replace}} << QStringList{"only"};
    // "c" takes the place of "b", then "d" that of "c", so "a" is never touched.
    QTest::newRow("ReplaceLast twice replaces the same line")
        << TStatusSteps{{"a", append}, {"b", append}, {"c", replace}, {"d", replace}}
        << QStringList{"a", "d"};
    QTest::newRow("Append after ReplaceLast")
        << TStatusSteps{{"a", append}, {"b", replace}, {"c", append}} << QStringList{"b", "c"};
}

void TWindowTest::showStatus() {
    // The alias is needed here: written out, the comma inside std::pair would split the macro's
    // arguments.
    QFETCH(TStatusSteps, steps);
    QFETCH(QStringList, lines);
    for (const auto &[text, mode] : steps)
        FWindow->ShowStatus(text, mode);
    // MemoLines drops a final empty line, so an empty log compares equal to an empty list.
    QCOMPARE(MemoLines(Window<QPlainTextEdit>("Memo1")), lines);
}

// Zero and negative waits are over before they begin, yet must still handle the messages already
// queued.
void TWindowTest::delayHandlesMessagesAtLeastOnce_data() {
    QTest::addColumn<int>("ms");
    QTest::newRow("0") << 0;
    QTest::newRow("-5") << -5;
    QTest::newRow("1") << 1;
}

void TWindowTest::delayHandlesMessagesAtLeastOnce() {
    QFETCH(int, ms);
    bool handled = false;
    // Queued, so the lambda cannot run here; it runs only when Delay lets the event loop handle
    // messages.
    QMetaObject::invokeMethod(
        FWindow.get(), [&handled] { handled = true; }, Qt::QueuedConnection);
    const TTickCount &clock = FWindow->Clock();
    const uint32_t start = clock.Now();
    FWindow->Delay(ms);
    QVERIFY(handled);
    // The cast makes the comparison signed. Unsigned, -5 would turn into 4294967291 and the check
    // would fail for that row.
    QVERIFY(static_cast<int32_t>(clock.Now() - start) >= ms);
}

// The count is held still and moves 4 ticks at each pass of the message loop, so the wait can only
// end by handling messages again and again, across the wrap, however slow the machine is.
void TWindowTest::delayCrossesTickWrap() {
    TTickCount &clock = FWindow->Clock();
    clock.Set(0xFFFFFFFAu, 0);
    int passes = 0;
    QTimer everyPass;
    connect(&everyPass, &QTimer::timeout, [&] {
        ++passes;
        clock.Set(clock.Now() + 4, 0);
    });
    everyPass.start(0);
    const uint32_t start = clock.Now();
    FWindow->Delay(10);
    const uint32_t end = clock.Now();
    QVERIFY(end < start); // the counter wrapped during the wait
    QCOMPARE(end - start, uint32_t(4 * passes));
    QVERIFY(passes >= 3); // 10 ticks are three passes at least: messages handled on the way
}

// The rows pin down a rule by character code: a period is added only when the last character sorts
// above '.' (0x2E). A digit such as '7' (0x37) gets one; a quote (0x27) or '!' (0x21) does not.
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
    // There is no last character to judge, so the text stays empty.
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
        RunHandler([] { throw Exception(QStringLiteral("'$0G' is not a valid integer value")); });
    });
    QTest::mouseClick(&thrower, Qt::LeftButton);
    const QList<TBoxSeen> &boxes = FWindow->Answerer.Boxes;
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].Text, QStringLiteral("'$0G' is not a valid integer value."));
    QCOMPARE(boxes[0].Icon, QMessageBox::Critical);
    QCOMPARE(boxes[0].Title, QCoreApplication::applicationName());
    // The window goes on: its handlers still run.
    ChooseEntry(Window<QComboBox>("ComboBox1"), 1);
    QCOMPARE(FWindow->Firmware().FPageSize, 128);
}

// Supplies main() with a QApplication. The moc file is included below because the Q_OBJECT class
// is declared in this source file.
QTEST_MAIN(TWindowTest)
#include "tst_window.moc"
