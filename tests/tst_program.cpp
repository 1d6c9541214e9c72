// "Program": erase, page writes, read-back and the report, end to end through the window, with
// the kit simulator as the chip on a real pseudo-terminal.

#include "kit.h"
#include "main.h"
#include "platform/qccom32.h"
#include "platform/tickcount.h"
#include "run.h"
#include "support.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

enum TMishap { NoReply, Vanish, WornWord, NoPort };

QByteArray Command(char letter, std::initializer_list<int> arguments = {}) {
    QByteArray command(1, letter);
    for (const int argument : arguments)
        command += char(argument);
    return command;
}

// The commands of a whole run that goes well, by the order of the bootloader's protocol.
QList<QByteArray> WholeRun(const QByteArray &image, int pageSize, int pages) {
    QList<QByteArray> commands{Command('e')};
    for (int page = 0; page < pages; ++page) {
        commands << Command('A', {0, 0});
        for (int at = page * pageSize; at < (page + 1) * pageSize; at += 2)
            commands << Command('c', {image[at]}) << Command('C', {image[at + 1]});
        const int address = page * pageSize / 2;
        commands << Command('A', {address >> 8, address}) << Command('m');
    }
    commands << Command('A', {0, 0});
    commands.append(QList<QByteArray>(image.size() / 2, Command('R')));
    commands << Command('y');
    return commands;
}

// The commands up to and with the nth one that starts with letter (0: any letter).
QList<QByteArray> Through(const QList<QByteArray> &commands, char letter, int nth) {
    for (int i = 0, seen = 0; i < commands.size(); ++i)
        if ((letter == 0 || commands[i][0] == letter) && ++seen == nth)
            return commands.mid(0, i + 1);
    return commands;
}

// The word addresses carried by the "A" commands that come right before "m".
QList<int> PageAddresses(const QList<QByteArray> &commands) {
    QList<int> addresses;
    for (int i = 1; i < commands.size(); ++i)
        if (commands[i] == "m" && commands[i - 1][0] == 'A')
            addresses << (uint8_t(commands[i - 1][1]) << 8 | uint8_t(commands[i - 1][2]));
    return addresses;
}

const QString CommunicationError = QStringLiteral("Communication error.");
const QString WritingError = QStringLiteral("Error while writing Firmware");
const QString Sent = QStringLiteral("Program send.");
const QString Erased = QStringLiteral("Erase Program Memory... OK");
const QString Written = QStringLiteral("Programing Memory...100%");

} // namespace

class TProgramTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void refusesWithoutLoadedFile();
    void refusesImagesOf64KiB_data();
    void refusesImagesOf64KiB();
    void onePageOnMega8();
    void programsAndVerifies_data();
    void programsAndVerifies();
    void failures_data();
    void failures();
    void chipChangedInThePause_data();
    void chipChangedInThePause();
    void windowClosedDuringThePause();
    void windowClosedDuringReadBack();

private:
    void UseKit(TChip chip);
    void Program() { QTest::mouseClick(FForm->Button1, Qt::LeftButton); }
    void VerifyRunOver() const;
    // Acts once, at the first handled message after the run has begun.
    void OnceRunning(std::function<void()> action);

    std::unique_ptr<TKit> FKit;
    std::unique_ptr<TFirmwareForm> FForm;
    std::unique_ptr<TModalAnswerer> FAnswerer;
    QTimer FWatch;
};

void TProgramTest::init() {
    SetTickCount(0);
    FForm = std::make_unique<TFirmwareForm>();
    FForm->show();
    QVERIFY(QTest::qWaitForWindowExposed(FForm.get()));
    FAnswerer = std::make_unique<TModalAnswerer>();
    UseKit(TChip::Mega8);
}

void TProgramTest::cleanup() {
    FWatch.stop();
    FWatch.disconnect();
    FAnswerer.reset();
    FForm.reset();
    FKit.reset();
    TQCCom32::SetDeviceName(1, QString());
    SetTickCount(0);
}

void TProgramTest::UseKit(TChip chip) {
    FKit = std::make_unique<TKit>(chip);
    TQCCom32::SetDeviceName(1, FKit->Device());
}

void TProgramTest::VerifyRunOver() const {
    QVERIFY(!FForm->QCCom321->Opened());
    QVERIFY(FForm->Button1->isEnabled());
    QVERIFY(FForm->Button2->isEnabled());
}

void TProgramTest::OnceRunning(std::function<void()> action) {
    connect(&FWatch, &QTimer::timeout, this, [this, action] {
        if (FForm->Button1->isEnabled())
            return;
        FWatch.stop();
        action();
    });
    FWatch.start(1);
}

void TProgramTest::refusesWithoutLoadedFile() {
    FForm->ShowStatus(QStringLiteral("kept"), 1);
    Program();
    QCOMPARE(FAnswerer->Texts(), QStringList{QStringLiteral("You must load a file first")});
    QCOMPARE(MemoLines(FForm->Memo1), QStringList{QStringLiteral("kept")});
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
    LoadFile(*FForm, *FAnswerer, QStringLiteral(TEST_DATA_DIR "/") + file);
    QVERIFY(FForm->FLoaded);
    QCOMPARE(qsizetype(FForm->FImage.size()), length);
    FForm->ShowStatus(QStringLiteral("kept"), 1);
    Program();
    QCOMPARE(FAnswerer->Texts(),
             QStringList{QStringLiteral("The firmware is larger than 64 KiB.")});
    QCOMPARE(MemoLines(FForm->Memo1), QStringList{QStringLiteral("kept")});
    QTRY_COMPARE(FKit->Log(), QList<QByteArray>());
    VerifyRunOver();
}

void TProgramTest::onePageOnMega8() {
    LoadFile(*FForm, *FAnswerer, QStringLiteral(TEST_DATA_DIR "/prog_mega8_64.hex"));
    QVERIFY(FForm->FLoaded);
    TPaintWatch watch(FForm->Memo1, FForm->ProgressBar1);
    Program();

    QList<QByteArray> commands{"e", QByteArray("A\0\0", 3)};
    for (int byte = 0; byte < 64; byte += 2)
        commands << Command('c', {byte}) << Command('C', {byte + 1});
    commands << QByteArray("A\0\0", 3) << "m" << QByteArray("A\0\0", 3);
    commands.append(QList<QByteArray>(32, "R"));
    commands << "y";
    QTRY_COMPARE(FKit->Log(), commands);
    QCOMPARE(FKit->Flash().first(64), QByteArray::fromHex("000102030405060708090A0B0C0D0E0F"
                                                          "101112131415161718191A1B1C1D1E1F"
                                                          "202122232425262728292A2B2C2D2E2F"
                                                          "303132333435363738393A3B3C3D3E3F"));
    QCOMPARE(FAnswerer->Texts(), QStringList{Sent});
    QCOMPARE(MemoLines(FForm->Memo1), (QStringList{Erased, Written, "Verifyng Memory...OK"}));
    QCOMPARE(FForm->ProgressBar1->value(), 0);
    VerifyRunOver();
    QCOMPARE(watch.LinesStarting("Programing Memory...").last(), Written);
    // 32 words: the verification line moves at every word.
    const QStringList verifying = watch.LinesStarting("Memory Verification...");
    QCOMPARE(verifying.size(), 33);
    QCOMPARE(verifying.mid(0, 5),
             (QStringList{"Memory Verification...", "Memory Verification...3%",
                          "Memory Verification...6%", "Memory Verification...9%",
                          "Memory Verification...12%"}));
    QCOMPARE(verifying.last(), "Memory Verification...100%");

    // Again: the same image, from a new erase on.
    FAnswerer->Boxes.clear();
    Program();
    QTRY_COMPARE(FKit->Log(), commands + commands);
    QCOMPARE(FAnswerer->Texts(), QStringList{Sent});
}

void TProgramTest::programsAndVerifies_data() {
    QTest::addColumn<TChip>("chip");
    QTest::addColumn<int>("entry");
    QTest::addColumn<int>("pages");
    QTest::addColumn<QList<int>>("addresses");
    QTest::addColumn<QList<int>>("percentages");
    QTest::newRow("Mega8, 5 pages") << TChip::Mega8 << 0 << 5 << QList<int>{0, 32, 64, 96, 128}
                                    << QList<int>{20, 40, 60, 80, 100};
    QTest::newRow("Mega16, 3 pages")
        << TChip::Mega16 << 1 << 3 << QList<int>{0, 64, 128} << QList<int>{33, 66, 100};
    QTest::newRow("Mega32, 7 pages")
        << TChip::Mega32 << 2 << 7 << QList<int>{0, 64, 128, 192, 256, 320, 384}
        << QList<int>{14, 28, 42, 57, 71, 85, 100};
}

void TProgramTest::programsAndVerifies() {
    QFETCH(TChip, chip);
    QFETCH(int, entry);
    QFETCH(int, pages);
    QFETCH(QList<int>, addresses);
    QFETCH(QList<int>, percentages);
    UseKit(chip);
    ChooseEntry(FForm->ComboBox1, entry);
    const QByteArray image = FixtureImage(pages * FKit->PageSize(), entry);
    QVERIFY(LoadThroughWindow(*FForm, *FAnswerer, image));
    TPaintWatch watch(FForm->Memo1, FForm->ProgressBar1);
    Program();

    QTRY_COMPARE(FKit->Log().size(), WholeRun(image, FKit->PageSize(), pages).size());
    const QList<QByteArray> log = FKit->Log();
    QCOMPARE(log, WholeRun(image, FKit->PageSize(), pages));
    QCOMPARE(PageAddresses(log), addresses);
    const QByteArray flash = FKit->Flash();
    QCOMPARE(flash.first(image.size()), image);
    QCOMPARE(flash.sliced(image.size()), QByteArray(flash.size() - image.size(), char(0xFF)));
    QCOMPARE(FAnswerer->Texts(), QStringList{Sent});
    QCOMPARE(MemoLines(FForm->Memo1), (QStringList{Erased, Written, "Verifyng Memory...OK"}));
    QCOMPARE(FForm->ProgressBar1->value(), 0);
    VerifyRunOver();

    // The writes handle no messages, yet every step was painted as it came.
    QStringList lines{"Programing Memory..."};
    for (const int percent : percentages)
        lines << QStringLiteral("Programing Memory...%1%").arg(percent);
    QCOMPARE(watch.LinesStarting("Programing Memory..."), lines);
    QCOMPARE(watch.Values.mid(0, percentages.size() + 1), QList<int>{0} + percentages);
}

void TProgramTest::failures_data() {
    QTest::addColumn<char>("letter");
    QTest::addColumn<int>("nth");
    QTest::addColumn<int>("mishap");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("bar");
    QTest::addColumn<bool>("runsOn");
    // Three pages of 64 bytes: 67 commands each, then "A" and 96 times "R".
    const QStringList stoppedEarly{Erased, "Programing Memory..."};
    const QStringList failed{Erased, Written, "Verifyng Memory...FAILED"};
    const QStringList boxCE{CommunicationError};
    QTest::newRow("the port cannot be opened")
        << 'e' << 0 << int(NoPort) << QStringList{"Error opening the serial port."} << QStringList()
        << 0 << false;
    QTest::newRow("no reply to e") << 'e' << 1 << int(NoReply) << boxCE
                                   << QStringList{"Erase Program Memory..."} << 0 << false;
    QTest::newRow("no reply to A 0, page 1")
        << 'A' << 1 << int(NoReply) << boxCE << stoppedEarly << 0 << false;
    QTest::newRow("no reply to c, page 1")
        << 'c' << 5 << int(NoReply) << boxCE << stoppedEarly << 0 << false;
    QTest::newRow("no reply to C, page 1")
        << 'C' << 32 << int(NoReply) << boxCE << stoppedEarly << 0 << false;
    QTest::newRow("no reply to A address, page 1")
        << 'A' << 2 << int(NoReply) << boxCE << stoppedEarly << 0 << false;
    QTest::newRow("no reply to the 69th command, A 0 of page 2")
        << '\0' << 69 << int(NoReply) << boxCE << QStringList{Erased, "Programing Memory...33%"}
        << 33 << false;
    QTest::newRow("no reply to C, page 2")
        << 'C' << 40 << int(NoReply) << boxCE << QStringList{Erased, "Programing Memory...33%"}
        << 33 << false;
    QTest::newRow("no reply to c, page 3")
        << 'c' << 65 << int(NoReply) << boxCE << QStringList{Erased, "Programing Memory...66%"}
        << 66 << false;
    QTest::newRow("kit gone at c, page 2")
        << 'c' << 40 << int(Vanish) << boxCE << QStringList{Erased, "Programing Memory...33%"} << 33
        << false;
    QTest::newRow("no reply to m, page 2")
        << 'm' << 2 << int(NoReply) << QStringList{CommunicationError, Sent}
        << QStringList{Erased, Written, "Verifyng Memory...OK"} << 0 << true;
    QTest::newRow("word 0 differs")
        << 'R' << 1 << int(WornWord) << QStringList{WritingError} << failed << 0 << false;
    QTest::newRow("word 70 differs")
        << 'R' << 71 << int(WornWord) << QStringList{WritingError} << failed << 0 << false;
    QTest::newRow("no reply to A 0 of the read-back")
        << 'A' << 7 << int(NoReply) << QStringList{CommunicationError, WritingError} << failed << 0
        << false;
    QTest::newRow("no reply to R")
        << 'R' << 50 << int(NoReply) << QStringList{CommunicationError, WritingError} << failed << 0
        << false;
    QTest::newRow("kit gone at R")
        << 'R' << 20 << int(Vanish) << QStringList{CommunicationError, WritingError} << failed << 0
        << false;
}

void TProgramTest::failures() {
    QFETCH(char, letter);
    QFETCH(int, nth);
    QFETCH(int, mishap);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, lines);
    QFETCH(int, bar);
    QFETCH(bool, runsOn);
    const QByteArray image = FixtureImage(3 * 64);
    QVERIFY(LoadThroughWindow(*FForm, *FAnswerer, image));
    const QList<QByteArray> whole = WholeRun(image, 64, 3);
    QList<QByteArray> sent = runsOn ? whole : Through(whole, letter, nth);
    QTemporaryDir dir;
    switch (mishap) {
    case NoReply:
        FKit->AddFault({.Letter = letter, .Nth = nth, .Reply = QByteArray()});
        break;
    case Vanish:
        FKit->AddFault({.Letter = letter, .Nth = nth, .Reply = QByteArray(), .Vanish = true});
        break;
    case WornWord:
        FKit->AddBadWord(uint32_t(nth - 1), 0x0101);
        break;
    case NoPort:
        TQCCom32::SetDeviceName(1, dir.filePath(QStringLiteral("ttyNone")));
        sent.clear();
        break;
    }
    // A thousand ticks a millisecond: a missing counted reply fails in moments.
    SetTickCount(0, 1000);
    Program();
    QCOMPARE(FAnswerer->Texts(), boxes);
    QCOMPARE(MemoLines(FForm->Memo1), lines);
    QCOMPARE(FForm->ProgressBar1->value(), bar);
    QTRY_COMPARE(FKit->Log(), sent);
    QVERIFY(FForm->FLoaded);
    VerifyRunOver();
}

void TProgramTest::chipChangedInThePause_data() {
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("pages");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("verified");
    // Loaded for "Mega8" in 64-byte pages; "Mega16" chosen in the pause writes pages of 128.
    QTest::newRow("shorter than a page")
        << FixtureImage(64) << 0 << QStringList{WritingError} << "Programing Memory..."
        << "Verifyng Memory...FAILED";
    QTest::newRow("erased partial page") << FixtureImage(128) + QByteArray(64, char(0xFF)) << 1
                                         << QStringList{Sent} << Written << "Verifyng Memory...OK";
}

void TProgramTest::chipChangedInThePause() {
    QFETCH(QByteArray, image);
    QFETCH(int, pages);
    QFETCH(QStringList, boxes);
    QFETCH(QString, written);
    QFETCH(QString, verified);
    UseKit(TChip::Mega16);
    QVERIFY(LoadThroughWindow(*FForm, *FAnswerer, image));
    OnceRunning([this] { ChooseEntry(FForm->ComboBox1, 1); });
    Program();
    QCOMPARE(FForm->FPageSize, 128);
    QVERIFY(!FForm->FLoaded);
    QCOMPARE(FAnswerer->Texts(), boxes);
    QCOMPARE(MemoLines(FForm->Memo1), (QStringList{Erased, written, verified}));
    // Only whole pages are written; every word is read back, as far as it matches.
    QList<QByteArray> whole = WholeRun(image, 128, pages);
    if (boxes == QStringList{WritingError})
        whole = Through(whole, 'R', 1);
    QTRY_COMPARE(FKit->Log(), whole);
    VerifyRunOver();
}

void TProgramTest::windowClosedDuringThePause() {
    QVERIFY(LoadThroughWindow(*FForm, *FAnswerer, FixtureImage(64)));
    OnceRunning([this] { FForm->close(); });
    Program();
    QTRY_COMPARE(FKit->Log(), QList<QByteArray>());
    QCOMPARE(FAnswerer->Boxes.size(), 0);
    VerifyRunOver();
}

void TProgramTest::windowClosedDuringReadBack() {
    const QByteArray image = FixtureImage(2 * 64);
    QVERIFY(LoadThroughWindow(*FForm, *FAnswerer, image));
    FKit->AddFault({.Letter = 'R', .Nth = 3, .Reply = QByteArray()});
    connect(&FWatch, &QTimer::timeout, this, [this] {
        if (FKit->Log().count("R") == 3)
            FForm->close();
    });
    FWatch.start(1);
    Program();
    QVERIFY(!FForm->isVisible());
    QTRY_COMPARE(FKit->Log(), Through(WholeRun(image, 64, 2), 'R', 3));
    QCOMPARE(FAnswerer->Boxes.size(), 0);
    VerifyRunOver();
}

QTEST_MAIN(TProgramTest)
#include "tst_program.moc"
