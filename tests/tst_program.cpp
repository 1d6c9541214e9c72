// "Program": erase, page writes, read-back and the report. The runs themselves are driven on the
// engine with a recording view, over a kit in memory on the test's clock, so that waiting out a
// limit costs no time; a few tests go through the window for its wiring, with the kit simulator
// as the chip on a real pseudo-terminal.

#include "engine/hexfile.h"
#include "fixture.h"
#include "platform/files.h"
#include "platform/stopsignals.h"
#include "run.h"
#include "stream.h"
#include "support.h"
#include "testing.h"
#include "window/main.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <numeric>
#include <string>

// A failed comparison names the stage, not its number.
static char *toString(TStage stage) {
    static const char *const names[] = {"Idle", "Erasing", "Writing", "Verifying", "Reading"};
    return qstrdup(names[int(stage)]);
}

namespace {

// A result's kind by its name, so that a failed comparison names it.
QString KindOf(const TOutcome &what) {
    return QString::fromLatin1(
        std::visit(TOverloaded{[](const TDone &) { return "Done"; },
                               [](const TDiffered &) { return "Differed"; },
                               [](const TNoReply &) { return "NoReply"; },
                               [](const TUnexpected &) { return "Unexpected"; },
                               [](const TSurplus &) { return "Surplus"; },
                               [](const TFlood &) { return "Flood"; },
                               [](const TPortGone &) { return "PortGone"; },
                               [](const TPortNotOpened &) { return "PortNotOpened"; },
                               [](const TStopped &) { return "Stopped"; },
                               [](const TNotLoaded &) { return "NotLoaded"; },
                               [](const TTooLarge &) { return "TooLarge"; },
                               [](const TWrongChip &) { return "WrongChip"; },
                               [](const TUnknownChip &) { return "UnknownChip"; },
                               [](const TNotASignature &) { return "NotASignature"; },
                               [](const TNotSaved &) { return "NotSaved"; },
                               [](const TFileRefused &) { return "FileRefused"; },
                               [](const TNoData &) { return "NoData"; },
                               [](const TBeyondFlash &) { return "BeyondFlash"; },
                               [](const TNotErased &) { return "NotErased"; },
                               [](const TWrapped &) { return "Wrapped"; }},
                   what));
}

// When the user ends the run: never, as soon as a failure is told, or once the kit has received
// the command that the row names.
enum class TStop { Never, AtFailure, AtCommand };

// The word addresses carried by the "A" commands that come right before "m".
QList<int> PageAddresses(const QList<QByteArray> &commands) {
    QList<int> addresses;
    for (int i = 1; i < commands.size(); ++i)
        if (commands[i] == "m" && commands[i - 1][0] == 'A')
            addresses << (uint8_t(commands[i - 1][1]) << 8 | uint8_t(commands[i - 1][2]));
    return addresses;
}

// The words of `words` at which the read-back's percentage rises, up to word `read`.
QList<int> RisingWords(int read, int words) {
    QList<int> rising;
    for (int word = 1; word <= read; ++word)
        if (word * 100 / words > (word - 1) * 100 / words)
            rising << word;
    return rising;
}

// The percentages the read-back of `words` words shows over its first `read` words.
QList<int> ReadBack(int read, int words) {
    QList<int> shown;
    for (const int word : RisingWords(read, words))
        shown << word * 100 / words;
    return shown;
}

// A stage's line as first shown, then with each percentage.
QStringList StageLines(const QString &stage, const QList<int> &percents) {
    QStringList lines{stage};
    for (const int percent : percents)
        lines << stage + QString::number(percent) + u'%';
    return lines;
}

QByteArray ImageOf(const TFirmware &firmware) {
    return QByteArray(reinterpret_cast<const char *>(firmware.FImage.data()),
                      qsizetype(firmware.FImage.size()));
}

// The window's boxes.
const QString WritingError = QStringLiteral("Error while writing Firmware");
const QString Sent = QStringLiteral("Program send.");
// What the recording view was told.
const QString Verified = QStringLiteral("verified");
const QString NotVerified = QStringLiteral("not verified");
// The log.
const QString Erasing = QStringLiteral("Erase Program Memory...");
const QString Erased = QStringLiteral("Erase Program Memory... OK");
const QString Programming = QStringLiteral("Programing Memory...");
const QString Written = QStringLiteral("Programing Memory...100%");
const QString Verifying = QStringLiteral("Memory Verification...");
const QString VerifiedLine = QStringLiteral("Verifyng Memory...OK");
const QString FailedLine = QStringLiteral("Verifyng Memory...FAILED");

QString NoReplyTo(char letter) {
    return QStringLiteral("no reply to %1").arg(QChar::fromLatin1(letter));
}

// One row of the failures: what goes wrong at which command and whether the user ends the run,
// then what the view was told and showed, what the run returned and what it sent.
struct TFailure {
    char Letter = 0; // the mishap comes at the nth command with this letter (0: any letter)
    int Nth = 1;
    TMishap Mishap = TMishap::NoReply;
    TStop Stop = TStop::Never;
    QStringList Told{};  // each failure and outcome the view was told
    QStringList Lines{}; // the log's lines at the end
    QList<int> Values{}; // every position of the bar
    TOutcome Kind = TNoReply{};
    TStage Stage = TStage::Writing;
    bool RunsOn = false; // the run goes on to its end: every command is sent
};

// The engine without a window, on a kit in memory, run as the window runs it: every whole page
// of the image written a byte at a time, the whole image read back.
struct TEngineRun : TMemoryLink {
    explicit TEngineRun(TChip chip = TChip::Mega8) : TMemoryLink(chip) {
        Firmware.FPageSize = uint16_t(Kit.Kit().PageSize());
    }

    // The image as a completed load leaves it.
    void Load(const QByteArray &image) {
        Firmware.FImage.assign(image.begin(), image.end());
        Firmware.FLoaded = true;
    }

    TResult Program() {
        if (TResult opened = Protocol.OpenPort(); !opened)
            return opened;
        const TResult outcome = Bootloader.ProgramFlash(Firmware, EveryPage(Firmware));
        Protocol.ClosePort();
        return outcome;
    }

    // The user ends the run once the kit has the nth command with the letter. The kit in memory
    // takes each frame as it goes out, before the run asks anything more.
    void StopAt(char letter, int nth) {
        Protocol.Trace = [this, letter, nth, sent = 0](bool out, const TBytes &,
                                                       const TCommand &command) mutable {
            if (out && command.Letter == letter && ++sent >= nth)
                View.Going = false;
        };
    }

    // The commands the kit took, as the stream's helpers take them.
    QList<QByteArray> Log() const {
        QList<QByteArray> commands;
        for (const std::string &command : Kit.Kit().Log())
            commands << QByteArray::fromStdString(command);
        return commands;
    }

    QByteArray Flash() const { return QByteArray::fromStdString(Kit.Kit().Flash()); }
};

// A HEX file of the test data, loaded as the window loads it.
bool LoadDataFile(const QString &name, TFirmware &firmware) {
    QString reason;
    const std::optional<TBytes> bytes =
        ReadFileBytes(QStringLiteral(TEST_DATA_DIR "/") + name, reason);
    return bytes && LoadHexBytes(*bytes, firmware).Completed();
}

} // namespace

class TProgramTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void programsAndVerifies_data();
    void programsAndVerifies();
    void failures_data();
    void failures();
    void refusesWithoutLoadedFile();
    void refusesImagesOf64KiB_data();
    void refusesImagesOf64KiB();
    void programsThroughTheWindow_data();
    void programsThroughTheWindow();
    void chipChangedInThePause_data();
    void chipChangedInThePause();
    void windowClosedDuringThePause();
    void windowClosedDuringReadBack();
    void stopSignalActsAsClose_data();
    void stopSignalActsAsClose();

private:
    void UseKit(TChip chip);
    bool ShowWindow();
    template <class T> T *Window(const char *name) const { return Part<T>(*FWindow, name); }
    void Program() { QTest::mouseClick(Window<QPushButton>("Button1"), Qt::LeftButton); }
    void VerifyRunOver() const;
    // Acts once, in the pause before the run's first command.
    void InThePause(std::function<void()> action);

    std::unique_ptr<TKit> FKit;
    std::unique_ptr<TShownWindow> FWindow;
    QTimer FWatch;
};

void TProgramTest::init() {
    ResetSignals();
}

void TProgramTest::cleanup() {
    FWatch.stop();
    FWatch.disconnect();
    FWindow.reset();
    FKit.reset();
    ResetSignals();
}

void TProgramTest::UseKit(TChip chip) {
    FKit = std::make_unique<TKit>(chip);
}

bool TProgramTest::ShowWindow() {
    if (!FKit)
        UseKit(TChip::Mega8);
    FWindow = std::make_unique<TShownWindow>(TestPorts(FKit->Device()));
    return FWindow->Exposed;
}

void TProgramTest::VerifyRunOver() const {
    QVERIFY(!Window<TQCCom32>("QCCom321")->Opened());
    QVERIFY(Window<QPushButton>("Button1")->isEnabled());
    QVERIFY(Window<QPushButton>("Button2")->isEnabled());
}

void TProgramTest::InThePause(std::function<void()> action) {
    // The tick count stands still until the action is done, so that the pause outlasts a slow
    // machine's timer.
    FWindow->Clock().Set(0, 0);
    connect(&FWatch, &QTimer::timeout, this, [this, action] {
        if (Window<QPushButton>("Button1")->isEnabled())
            return;
        FWatch.stop();
        action();
        FWindow->Clock().Set(FWindow->Clock().Now());
    });
    FWatch.start(1);
}

void TProgramTest::programsAndVerifies_data() {
    QTest::addColumn<TChip>("chip");
    QTest::addColumn<QString>("file"); // the HEX file that holds the image; none: loaded as it is
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QList<int>>("addresses");
    QTest::addColumn<QList<int>>("percentages");
    QTest::addColumn<QList<int>>("verifying");
    QList<int> everyPercent(100);
    std::iota(everyPercent.begin(), everyPercent.end(), 1);
    // 32 words: the verification line moves at every word.
    QTest::newRow("Mega8, 1 page from a file")
        << TChip::Mega8 << "prog_mega8_64.hex"
        << QByteArray::fromHex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
                               "202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F")
        << QList<int>{0} << QList<int>{100}
        << QList<int>{3,  6,  9,  12, 15, 18, 21, 25, 28, 31, 34, 37, 40, 43, 46, 50,
                      53, 56, 59, 62, 65, 68, 71, 75, 78, 81, 84, 87, 90, 93, 96, 100};
    QTest::newRow("Mega8, 5 pages")
        << TChip::Mega8 << "" << FixtureImage(5 * 64, 0) << QList<int>{0, 32, 64, 96, 128}
        << QList<int>{20, 40, 60, 80, 100} << everyPercent;
    QTest::newRow("Mega16, 3 pages")
        << TChip::Mega16 << "" << FixtureImage(3 * 128, 1) << QList<int>{0, 64, 128}
        << QList<int>{33, 66, 100} << everyPercent;
    QTest::newRow("Mega32, 7 pages") << TChip::Mega32 << "" << FixtureImage(7 * 128, 2)
                                     << QList<int>{0, 64, 128, 192, 256, 320, 384}
                                     << QList<int>{14, 28, 42, 57, 71, 85, 100} << everyPercent;
}

void TProgramTest::programsAndVerifies() {
    QFETCH(TChip, chip);
    QFETCH(QString, file);
    QFETCH(QByteArray, image);
    QFETCH(QList<int>, addresses);
    QFETCH(QList<int>, percentages);
    QFETCH(QList<int>, verifying);
    TEngineRun run(chip);
    if (file.isEmpty())
        run.Load(image);
    else
        QVERIFY(LoadDataFile(file, run.Firmware));
    QCOMPARE(ImageOf(run.Firmware), image);
    const QList<QByteArray> whole = WholeRun(image, run.Kit.Kit().PageSize());

    QCOMPARE(KindOf(run.Program().What), KindOf(TDone{}));
    QCOMPARE(run.Log(), whole);
    QCOMPARE(PageAddresses(run.Log()), addresses);
    const QByteArray flash = run.Flash();
    QCOMPARE(flash.first(image.size()), image);
    QCOMPARE(flash.sliced(image.size()), QByteArray(flash.size() - image.size(), char(0xFF)));
    QCOMPARE(run.View.Told, QStringList{Verified});
    QCOMPARE(run.View.Lines, (QStringList{Erased, Written, VerifiedLine}));
    QCOMPARE(run.View.History,
             (QStringList{Erasing, Erased} + StageLines(Programming, percentages) +
              StageLines(Verifying, verifying) + QStringList{VerifiedLine}));
    QCOMPARE(run.View.Values,
             (QList<int>{0} + percentages + QList<int>{0} + verifying + QList<int>{0, 0}));
    QVERIFY(!run.Kit.Opened());

    // Again, once the kit is back in its bootloader: the same image, from a new erase on.
    run.Kit.Kit().Reset();
    QCOMPARE(KindOf(run.Program().What), KindOf(TDone{}));
    QCOMPARE(run.Log(), whole + whole);
    QCOMPARE(run.View.Told, (QStringList{Verified, Verified}));
    QCOMPARE(run.View.Lines, (QStringList{Erased, Written, VerifiedLine}));
}

void TProgramTest::failures_data() {
    QTest::addColumn<TFailure>("failure");
    const auto Row = [](const char *name, const TFailure &failure) {
        QTest::newRow(name) << failure;
    };
    // Three pages of 64 bytes: 67 commands each, then "A" and 96 times "R".
    const QStringList stoppedEarly{Erased, Programming};
    const QStringList afterPage1{Erased, "Programing Memory...33%"};
    const QStringList failed{Erased, Written, FailedLine};
    const QList<int> written{0, 33, 66, 100};
    // The values up to the read-back's first `read` words.
    const auto readBack = [&written](int read) {
        return written + QList<int>{0} + ReadBack(read, 96);
    };
    const auto noReplyTold = [](char letter) { return QStringList{NoReplyTo(letter)}; };
    const auto unverified = [](char letter) { return QStringList{NoReplyTo(letter), NotVerified}; };

    Row("the port cannot be opened", {.Letter = 'e',
                                      .Nth = 0,
                                      .Mishap = TMishap::NoPort,
                                      .Told = QStringList{"port not opened"},
                                      .Lines = QStringList(),
                                      .Values = QList<int>(),
                                      .Kind = TPortNotOpened{},
                                      .Stage = TStage::Idle});
    Row("no reply to e", {.Letter = 'e',
                          .Nth = 1,
                          .Told = noReplyTold('e'),
                          .Lines = QStringList{Erasing},
                          .Values = QList<int>(),
                          .Kind = TNoReply{},
                          .Stage = TStage::Erasing});
    Row("no reply to A 0, page 1", {.Letter = 'A',
                                    .Nth = 1,
                                    .Told = noReplyTold('A'),
                                    .Lines = stoppedEarly,
                                    .Values = QList<int>{0},
                                    .Kind = TNoReply{},
                                    .Stage = TStage::Writing});
    Row("no reply to c, page 1", {.Letter = 'c',
                                  .Nth = 5,
                                  .Told = noReplyTold('c'),
                                  .Lines = stoppedEarly,
                                  .Values = QList<int>{0},
                                  .Kind = TNoReply{},
                                  .Stage = TStage::Writing});
    Row("no reply to C, page 1", {.Letter = 'C',
                                  .Nth = 32,
                                  .Told = noReplyTold('C'),
                                  .Lines = stoppedEarly,
                                  .Values = QList<int>{0},
                                  .Kind = TNoReply{},
                                  .Stage = TStage::Writing});
    Row("no reply to A address, page 1", {.Letter = 'A',
                                          .Nth = 2,
                                          .Told = noReplyTold('A'),
                                          .Lines = stoppedEarly,
                                          .Values = QList<int>{0},
                                          .Kind = TNoReply{},
                                          .Stage = TStage::Writing});
    Row("no reply to the 69th command, A 0 of page 2", {.Letter = '\0',
                                                        .Nth = 69,
                                                        .Told = noReplyTold('A'),
                                                        .Lines = afterPage1,
                                                        .Values = QList<int>{0, 33},
                                                        .Kind = TNoReply{},
                                                        .Stage = TStage::Writing});
    Row("no reply to C, page 2", {.Letter = 'C',
                                  .Nth = 40,
                                  .Told = noReplyTold('C'),
                                  .Lines = afterPage1,
                                  .Values = QList<int>{0, 33},
                                  .Kind = TNoReply{},
                                  .Stage = TStage::Writing});
    Row("no reply to c, page 3", {.Letter = 'c',
                                  .Nth = 65,
                                  .Told = noReplyTold('c'),
                                  .Lines = QStringList{Erased, "Programing Memory...66%"},
                                  .Values = QList<int>{0, 33, 66},
                                  .Kind = TNoReply{},
                                  .Stage = TStage::Writing});
    Row("kit gone at c, page 2", {.Letter = 'c',
                                  .Nth = 40,
                                  .Mishap = TMishap::Vanish,
                                  .Told = QStringList{"port gone at c"},
                                  .Lines = afterPage1,
                                  .Values = QList<int>{0, 33},
                                  .Kind = TPortGone{},
                                  .Stage = TStage::Writing});
    // A page that failed to write is told, and the run goes on to a read-back that matches.
    Row("no reply to m, page 2", {.Letter = 'm',
                                  .Nth = 2,
                                  .Told = QStringList{NoReplyTo('m'), Verified},
                                  .Lines = QStringList{Erased, Written, VerifiedLine},
                                  .Values = readBack(96) + QList<int>{0, 0},
                                  .Kind = TDone{},
                                  .Stage = TStage::Verifying,
                                  .RunsOn = true});
    // A word that reads back otherwise ends the read-back there; "y" is not sent.
    Row("word 0 differs", {.Letter = 'R',
                           .Nth = 1,
                           .Mishap = TMishap::WornWord,
                           .Told = QStringList{NotVerified},
                           .Lines = failed,
                           .Values = readBack(0) + QList<int>{0},
                           .Kind = TDiffered{},
                           .Stage = TStage::Verifying});
    Row("word 0, only its high byte differs", {.Letter = 'R',
                                               .Nth = 1,
                                               .Mishap = TMishap::WornHigh,
                                               .Told = QStringList{NotVerified},
                                               .Lines = failed,
                                               .Values = readBack(0) + QList<int>{0},
                                               .Kind = TDiffered{},
                                               .Stage = TStage::Verifying});
    Row("word 0, only its low byte differs", {.Letter = 'R',
                                              .Nth = 1,
                                              .Mishap = TMishap::WornLow,
                                              .Told = QStringList{NotVerified},
                                              .Lines = failed,
                                              .Values = readBack(0) + QList<int>{0},
                                              .Kind = TDiffered{},
                                              .Stage = TStage::Verifying});
    Row("word 70 differs", {.Letter = 'R',
                            .Nth = 71,
                            .Mishap = TMishap::WornWord,
                            .Told = QStringList{NotVerified},
                            .Lines = failed,
                            .Values = readBack(70) + QList<int>{0},
                            .Kind = TDiffered{},
                            .Stage = TStage::Verifying});
    Row("word 70, only its high byte differs", {.Letter = 'R',
                                                .Nth = 71,
                                                .Mishap = TMishap::WornHigh,
                                                .Told = QStringList{NotVerified},
                                                .Lines = failed,
                                                .Values = readBack(70) + QList<int>{0},
                                                .Kind = TDiffered{},
                                                .Stage = TStage::Verifying});
    Row("word 70, only its low byte differs", {.Letter = 'R',
                                               .Nth = 71,
                                               .Mishap = TMishap::WornLow,
                                               .Told = QStringList{NotVerified},
                                               .Lines = failed,
                                               .Values = readBack(70) + QList<int>{0},
                                               .Kind = TDiffered{},
                                               .Stage = TStage::Verifying});
    Row("no reply to A 0 of the read-back", {.Letter = 'A',
                                             .Nth = 7,
                                             .Told = unverified('A'),
                                             .Lines = failed,
                                             .Values = readBack(0) + QList<int>{0},
                                             .Kind = TNoReply{},
                                             .Stage = TStage::Verifying});
    Row("no reply to R", {.Letter = 'R',
                          .Nth = 50,
                          .Told = unverified('R'),
                          .Lines = failed,
                          .Values = readBack(49) + QList<int>{0},
                          .Kind = TNoReply{},
                          .Stage = TStage::Verifying});
    Row("kit gone at R", {.Letter = 'R',
                          .Nth = 20,
                          .Mishap = TMishap::Vanish,
                          .Told = QStringList{"port gone at R", NotVerified},
                          .Lines = failed,
                          .Values = readBack(19) + QList<int>{0},
                          .Kind = TPortGone{},
                          .Stage = TStage::Verifying});
    // The user ends the run: nothing more is sent or reported.
    Row("ended once no reply to m is told, page 2", {.Letter = 'm',
                                                     .Nth = 2,
                                                     .Stop = TStop::AtFailure,
                                                     .Told = noReplyTold('m'),
                                                     .Lines = afterPage1,
                                                     .Values = QList<int>{0, 33},
                                                     .Kind = TStopped{},
                                                     .Stage = TStage::Writing});
    Row("ended once no reply to R is told",
        {.Letter = 'R',
         .Nth = 50,
         .Stop = TStop::AtFailure,
         .Told = noReplyTold('R'),
         .Lines = QStringList{Erased, Written, "Memory Verification...51%"},
         .Values = readBack(49),
         .Kind = TStopped{},
         .Stage = TStage::Verifying});
    // Nothing written yet: the chip is only erased.
    Row("ended after the erase", {.Letter = 'e',
                                  .Nth = 1,
                                  .Mishap = TMishap::None,
                                  .Stop = TStop::AtCommand,
                                  .Told = QStringList(),
                                  .Lines = QStringList{Erased},
                                  .Values = QList<int>(),
                                  .Kind = TStopped{},
                                  .Stage = TStage::Erasing});
    Row("ended after page 1", {.Letter = 'm',
                               .Nth = 1,
                               .Mishap = TMishap::None,
                               .Stop = TStop::AtCommand,
                               .Told = QStringList(),
                               .Lines = afterPage1,
                               .Values = QList<int>{0, 33},
                               .Kind = TStopped{},
                               .Stage = TStage::Writing});
    Row("ended after A 0 of the read-back", {.Letter = 'A',
                                             .Nth = 7,
                                             .Mishap = TMishap::None,
                                             .Stop = TStop::AtCommand,
                                             .Told = QStringList(),
                                             .Lines = QStringList{Erased, Written, Verifying},
                                             .Values = readBack(0),
                                             .Kind = TStopped{},
                                             .Stage = TStage::Verifying});
    Row("ended while R waits for its reply",
        {.Letter = 'R',
         .Nth = 3,
         .Stop = TStop::AtCommand,
         .Told = QStringList(),
         .Lines = QStringList{Erased, Written, "Memory Verification...2%"},
         .Values = readBack(2),
         .Kind = TStopped{},
         .Stage = TStage::Verifying});
}

void TProgramTest::failures() {
    QFETCH(TFailure, failure);
    const auto [letter, nth, mishap, stop, told, lines, values, kind, stage, runsOn] = failure;
    const QByteArray image = FixtureImage(3 * 64);
    TEngineRun run;
    ApplyMishap(run.Kit, mishap, letter, nth);
    run.Load(image);
    const QList<QByteArray> whole = WholeRun(image, 64);
    const QList<QByteArray> sent = mishap == TMishap::NoPort ? QList<QByteArray>()
                                   : runsOn                  ? whole
                                                             : Through(whole, letter, nth);
    if (stop == TStop::AtFailure)
        run.View.OnFail = [&run](const TResult &) { run.View.Going = false; };
    if (stop == TStop::AtCommand)
        run.StopAt(letter, nth);

    const TResult result = run.Program();
    QCOMPARE(KindOf(result.What), KindOf(kind));
    QCOMPARE(result.Stage, stage);
    QCOMPARE(run.View.Told, told);
    QCOMPARE(run.View.Lines, lines);
    QCOMPARE(run.View.Values, values);
    QVERIFY(!run.Kit.Opened());
    QCOMPARE(run.Log(), sent);
    // The failure returned is the one told: it names the same command.
    if (result.Is<TNoReply>() || result.Is<TPortNotOpened>())
        QCOMPARE(TRecordingView::Describe(result), told.constFirst());
    if (const uint16_t worn = WornBits(mishap)) {
        // The word's low byte is at the even address: only the row's byte differs in the flash.
        const int at = 2 * (nth - 1);
        const QByteArray flash = run.Flash();
        QCOMPARE(uint8_t(flash[at] ^ image[at]) | uint8_t(flash[at + 1] ^ image[at + 1]) << 8,
                 int(worn));
        // Both the run's result and the outcome told say where the read-back differed, and how:
        // the word's first byte that differs.
        const int first = (worn & 0xFF) != 0 ? at : at + 1;
        for (const TResult &outcome : {result, run.View.Outcome}) {
            const TDiffered *differed = outcome.As<TDiffered>();
            QVERIFY(differed != nullptr);
            QCOMPARE(differed->Address, uint32_t(first));
            QCOMPARE(differed->Wanted, uint8_t(image[first]));
            QCOMPARE(differed->Got, uint8_t(flash[first]));
        }
    }
}

void TProgramTest::refusesWithoutLoadedFile() {
    QVERIFY(ShowWindow());
    FWindow->ShowStatus(QStringLiteral("kept"), TStatusMode::Append);
    Program();
    QCOMPARE(FWindow->Answerer.Texts(), QStringList{QStringLiteral("You must load a file first")});
    QCOMPARE(MemoLines(Window<QPlainTextEdit>("Memo1")), QStringList{QStringLiteral("kept")});
    QTRY_COMPARE(FKit->Log(), QList<QByteArray>());
    VerifyRunOver();
}

void TProgramTest::refusesImagesOf64KiB_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<qsizetype>("length");
    QTest::newRow("64 KiB") << "prog_64k.hex" << qsizetype(65536);
    QTest::newRow("beyond 64 KiB") << "prog_beyond64k.hex" << qsizetype(65600);
}

void TProgramTest::refusesImagesOf64KiB() {
    QFETCH(QString, file);
    QFETCH(qsizetype, length);
    QVERIFY(ShowWindow());
    LoadFile(*FWindow, FWindow->Answerer, QStringLiteral(TEST_DATA_DIR "/") + file);
    QVERIFY(FWindow->Firmware().FLoaded);
    QCOMPARE(qsizetype(FWindow->Firmware().FImage.size()), length);
    FWindow->ShowStatus(QStringLiteral("kept"), TStatusMode::Append);
    Program();
    QCOMPARE(FWindow->Answerer.Texts(),
             QStringList{QStringLiteral("The firmware is larger than 64 KiB.")});
    QCOMPARE(MemoLines(Window<QPlainTextEdit>("Memo1")), QStringList{QStringLiteral("kept")});
    QTRY_COMPARE(FKit->Log(), QList<QByteArray>());
    VerifyRunOver();
}

void TProgramTest::programsThroughTheWindow_data() {
    QTest::addColumn<TChip>("chip");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QList<int>>("written"); // the percentages shown as the pages are written
    QList<int> fromZero(101);
    std::iota(fromZero.begin(), fromZero.end(), 0);
    QTest::newRow("Mega8, 2 pages") << TChip::Mega8 << FixtureImage(2 * 64) << QList<int>{50, 100};
    // 256 pages, the first of them at 0%; the read-back first rises at the 164th of 16384 words.
    QTest::newRow("Mega32, its whole flash")
        << TChip::Mega32 << FixtureImage(32 * 1024, 7) << fromZero;
}

void TProgramTest::programsThroughTheWindow() {
    QFETCH(TChip, chip);
    QFETCH(QByteArray, image);
    QFETCH(QList<int>, written);
    UseKit(chip);
    QVERIFY(ShowWindow());
    auto *program = Window<QPushButton>("Button1");
    auto *load = Window<QPushButton>("Button2");
    auto *chips = Window<QComboBox>("ComboBox1");
    auto *ports = Window<QComboBox>("ComboBox2");
    auto *memo = Window<QPlainTextEdit>("Memo1");
    auto *bar = Window<QProgressBar>("ProgressBar1");
    // Mega8 and port 1 are the window's first choices.
    if (chip != TChip::Mega8)
        ChooseEntry(chips, int(chip));
    QVERIFY(LoadThroughWindow(*FWindow, FWindow->Answerer, image));
    TPaintWatch watch(memo, bar);
    // What the user could use at each line of the run, and at its box: the two buttons, the two
    // lists and the log.
    const auto usable = [&] {
        return QList<bool>{program->isEnabled(), load->isEnabled(), chips->isEnabled(),
                           ports->isEnabled(), memo->isEnabled()};
    };
    QList<QList<bool>> atLines;
    QList<QList<bool>> atBoxes;
    QList<int> readAtVerifying; // the words read back when each line of the read-back was painted
    watch.OnLine = [&](const QString &line) {
        if (!line.isEmpty())
            atLines << usable();
        if (line.startsWith(Verifying))
            readAtVerifying << CountOf(FKit->Log(), 'R');
    };
    FWindow->Answerer.OnBox = [&](QMessageBox *) { atBoxes << usable(); };
    Program();

    QTRY_COMPARE(FKit->Log(), WholeRun(image, FKit->PageSize()));
    QCOMPARE(FKit->Flash().first(image.size()), image);
    QCOMPARE(FWindow->Answerer.Texts(), QStringList{Sent});
    QCOMPARE(MemoLines(memo), (QStringList{Erased, Written, VerifiedLine}));
    QCOMPARE(bar->value(), 0);
    QVERIFY(FWindow->Firmware().FLoaded);
    const QList<bool> running{false, false, true, true, true};
    QVERIFY(!atLines.isEmpty());
    QCOMPARE(atLines, QList<QList<bool>>(atLines.size(), running));
    QCOMPARE(atBoxes, QList<QList<bool>>{running});
    VerifyRunOver();
    // The writes handle no messages, yet every step was painted as it came; each step of the
    // read-back at the very word that raised it.
    QCOMPARE(watch.LinesStarting(Programming), StageLines(Programming, written));
    QList<int> shown = QList<int>{0} + written;
    shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
    QCOMPARE(watch.Values.mid(0, shown.size()), shown);
    const int words = int(image.size()) / 2;
    QCOMPARE(watch.LinesStarting(Verifying), StageLines(Verifying, ReadBack(words, words)));
    QCOMPARE(readAtVerifying, QList<int>{0} + RisingWords(words, words));
}

void TProgramTest::chipChangedInThePause_data() {
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("verified");
    // Loaded for "Mega8" in 64-byte pages; "Mega16" chosen in the pause writes pages of 128.
    QTest::newRow("shorter than a page")
        << FixtureImage(64) << QStringList{WritingError} << Programming << FailedLine;
    QTest::newRow("erased partial page") << FixtureImage(128) + QByteArray(64, char(0xFF))
                                         << QStringList{Sent} << Written << VerifiedLine;
}

void TProgramTest::chipChangedInThePause() {
    QFETCH(QByteArray, image);
    QFETCH(QStringList, boxes);
    QFETCH(QString, written);
    QFETCH(QString, verified);
    UseKit(TChip::Mega16);
    QVERIFY(ShowWindow());
    QVERIFY(LoadThroughWindow(*FWindow, FWindow->Answerer, image));
    InThePause([this] { ChooseEntry(Window<QComboBox>("ComboBox1"), 1); });
    Program();
    QCOMPARE(FWindow->Firmware().FPageSize, 128);
    QVERIFY(!FWindow->Firmware().FLoaded);
    QCOMPARE(FWindow->Answerer.Texts(), boxes);
    QCOMPARE(MemoLines(Window<QPlainTextEdit>("Memo1")), (QStringList{Erased, written, verified}));
    // Only whole pages are written; every word is read back, as far as it matches.
    QList<QByteArray> whole = WholeRun(image, 128);
    if (boxes == QStringList{WritingError})
        whole = Through(whole, 'R', 1);
    QTRY_COMPARE(FKit->Log(), whole);
    VerifyRunOver();
}

void TProgramTest::windowClosedDuringThePause() {
    QVERIFY(ShowWindow());
    QVERIFY(LoadThroughWindow(*FWindow, FWindow->Answerer, FixtureImage(64)));
    InThePause([this] { FWindow->close(); });
    Program();
    QTRY_COMPARE(FKit->Log(), QList<QByteArray>());
    QCOMPARE(FWindow->Answerer.Boxes.size(), 0);
    VerifyRunOver();
}

void TProgramTest::windowClosedDuringReadBack() {
    QVERIFY(ShowWindow());
    const QByteArray image = FixtureImage(2 * 64);
    QVERIFY(LoadThroughWindow(*FWindow, FWindow->Answerer, image));
    ApplyMishap(*FKit, TMishap::NoReply, 'R', 3);
    connect(&FWatch, &QTimer::timeout, this, [this] {
        if (FKit->Log().count("R") == 3)
            FWindow->close();
    });
    FWatch.start(1);
    Program();
    QVERIFY(!FWindow->isVisible());
    QTRY_COMPARE(FKit->Log(), Through(WholeRun(image, 64), 'R', 3));
    QCOMPARE(FWindow->Answerer.Boxes.size(), 0);
    VerifyRunOver();
}

void TProgramTest::stopSignalActsAsClose_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
}

// A signal during the writes: the command under way finishes, nothing more is sent, no box, the
// port is released, and the window closes once the run is over.
void TProgramTest::stopSignalActsAsClose() {
    QFETCH(int, signal);
    FKit = std::make_unique<TKit>(TChip::Mega8, true);
    CatchStopSignals();
    QVERIFY(ShowWindow());
    const QByteArray image = FixtureImage(4 * 64);
    QVERIFY(LoadThroughWindow(*FWindow, FWindow->Answerer, image));
    connect(&FWatch, &QTimer::timeout, this, [this, signal] {
        if (FKit->Log().contains("m") && StopSignal() == 0)
            std::raise(signal);
    });
    FWatch.start(1);
    Program();
    QCOMPARE(StopSignal(), signal);
    QCOMPARE(FWindow->Answerer.Boxes.size(), 0);
    VerifyRunOver();
    const QList<QByteArray> sent = FKit->Log();
    QCOMPARE(sent, WholeRun(image, 64).mid(0, sent.size()));
    QVERIFY(sent.count("m") < 4);
    QTRY_VERIFY(!FWindow->isVisible());
}

QTEST_MAIN(TProgramTest)
#include "tst_program.moc"
