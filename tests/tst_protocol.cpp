// The engine's protocol (engine/protocol.h, commands.h) against a kit in memory, on the test's
// clock: the frames on the wire, the reply forms with their limits, the far end misbehaving, the
// command line's exact rules, the chip's signature and the block size offered. The clock moves
// only as the waits move it, so the limits (200 ms, 3 s, 40000 ticks) take no real time and each
// wait's end is asserted to the tick. The desktop's serial port on a pseudo-terminal is
// tst_link's.

#include "stream.h"
#include "testing.h"

#include <QTest>

#include <memory>
#include <optional>

namespace {

// What the view is told of a command that got no reply.
QStringList NoReplyTo(char letter) {
    return {QStringLiteral("no reply to ") + QChar::fromLatin1(letter)};
}

// Bytes came, but not the reply's form.
QStringList UnexpectedReplyTo(char letter) {
    return {QStringLiteral("unexpected reply to ") + QChar::fromLatin1(letter)};
}

QByteArray Bytes(const TBytes &bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())};
}

QByteArray Bytes(const TKitBytes &bytes) {
    return {bytes.data(), qsizetype(bytes.size())};
}

TKitBytes KitBytes(const QByteArray &bytes) {
    return bytes.toStdString();
}

// The bytes a result carries: the data of one done, what came instead for one that is not.
QByteArray Carried(const TResult &result) {
    if (result)
        return Bytes(result.Done().Data);
    if (const TSurplus *surplus = result.As<TSurplus>())
        return Bytes(surplus->Got);
    if (const TUnexpected *unexpected = result.As<TUnexpected>())
        return Bytes(unexpected->Got);
    return {};
}

} // namespace

class TProtocolTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void frames_data();
    void frames();
    void crReplyInTime_data();
    void crReplyInTime();
    void crReplyLimit_data();
    void crReplyLimit();
    void countedReplyNeedsItsCount_data();
    void countedReplyNeedsItsCount();
    void countedReplyTakesAllWaiting_data();
    void countedReplyTakesAllWaiting();
    void exactReplySettles_data();
    void exactReplySettles();
    void yAwaitsNothing_data();
    void yAwaitsNothing();
    void crEndsTheWait_data();
    void crEndsTheWait();
    void strayBytesAnswerNothing_data();
    void strayBytesAnswerNothing();
    void lateReplyAnswersNothing_data();
    void lateReplyAnswersNothing();
    void crReplyIsBounded_data();
    void crReplyIsBounded();
    void farEndVanishes_data();
    void farEndVanishes();
    void readSignature_data();
    void readSignature();
    void chipBySignature_data();
    void chipBySignature();
    void blockSize_data();
    void blockSize();

private:
    // The link anew: a kit of the chip on the line given, held to the rules; its port open.
    void Use(TChip chip, const TKitLink &line = {}, TRules rules = LaxRules);
    void Misbehave(const TKitMisdeed &misdeed) { FLink->Kit.Kit().AddMisdeed(misdeed); }
    // What is due by now reaches the port; the clock stays.
    void Arrive() { FLink->Kit.Wait(Now(), false); }
    // The clock moves on to whatever the kit sends next.
    void AwaitNext() { FLink->Kit.Wait(Now() + 60'000, false); }
    uint32_t Now() const { return FLink->Clock.Now(); }
    // The ticks since the test's exchange began.
    uint32_t Ticks() const { return Now() - FStart; }
    QByteArray Wire() const;
    QByteArray Flash() const { return Bytes(FLink->Kit.Kit().Flash()); }
    const TBytes &Waiting() const { return FLink->Kit.Waiting(); }
    TProtocol &Protocol() const { return FLink->Protocol; }
    const QStringList &Told() const { return FLink->View.Told; }

    std::unique_ptr<TMemoryLink> FLink;
    uint32_t FStart = 0;
};

void TProtocolTest::init() {
    ResetSignals();
    Use(TChip::Mega8);
}

void TProtocolTest::cleanup() {
    FLink.reset();
    ResetSignals();
}

// The clock starts away from 0, so that no test relies on it.
void TProtocolTest::Use(TChip chip, const TKitLink &line, TRules rules) {
    FLink = std::make_unique<TMemoryLink>(chip, line, rules);
    FLink->Clock.Set(1'000'000);
    QVERIFY(Protocol().OpenPort());
    FStart = Now();
}

// Every command the kit took, one after the other, as its line carried them.
QByteArray TProtocolTest::Wire() const {
    QByteArray wire;
    for (const TKitBytes &command : FLink->Kit.Kit().Log())
        wire += Bytes(command);
    return wire;
}

void TProtocolTest::frames_data() {
    QTest::addColumn<TCommand>("command");
    QTest::addColumn<int>("argument");
    QTest::addColumn<QByteArray>("wire");
    using namespace Commands;
    QTest::newRow("A 0") << SetAddress << 0 << QByteArray::fromHex("410000");
    QTest::newRow("A 0x0102") << SetAddress << 0x0102 << QByteArray::fromHex("410102");
    QTest::newRow("A above 0xFFFF") << SetAddress << 0x12345 << QByteArray::fromHex("412345");
    QTest::newRow("A -1") << SetAddress << -1 << QByteArray::fromHex("41FFFF");
    QTest::newRow("A 0x0D0A") << SetAddress << 0x0D0A << QByteArray::fromHex("410D0A");
    QTest::newRow("c 0") << LoadLow << 0 << QByteArray::fromHex("6300");
    QTest::newRow("c 0x1AB") << LoadLow << 0x1AB << QByteArray::fromHex("63AB");
    QTest::newRow("C 0xFF") << LoadHigh << 0xFF << QByteArray::fromHex("43FF");
    QTest::newRow("e -1") << Erase << -1 << QByteArray::fromHex("65");
    QTest::newRow("e 5") << Erase << 5 << QByteArray::fromHex("6505");
    QTest::newRow("m -1") << WritePage << -1 << QByteArray::fromHex("6D");
    QTest::newRow("R -1") << ReadWord << -1 << QByteArray::fromHex("52");
    QTest::newRow("y -1") << Leave << -1 << QByteArray::fromHex("79");
    QTest::newRow("y 0") << Leave << 0 << QByteArray::fromHex("7900");
}

// The frame as the trace sees it go out; the kit takes the same bytes, but for the argument of
// a "y": the program it starts drops what follows.
void TProtocolTest::frames() {
    QFETCH(TCommand, command);
    QFETCH(int, argument);
    QFETCH(QByteArray, wire);
    QByteArray sent;
    Protocol().Trace = [&sent](bool out, const TBytes &bytes, const TCommand &) {
        if (out)
            sent += Bytes(bytes);
    };
    QVERIFY(Protocol().Send(command, argument));
    QCOMPARE(sent, wire);
    QCOMPARE(Wire(), command.Letter == 'y' ? wire.left(1) : wire);
    QCOMPARE(Told(), QStringList());
}

void TProtocolTest::crReplyInTime_data() {
    QTest::addColumn<std::optional<QByteArray>>("reply"); // instead of the kit's own CR
    QTest::newRow("lone CR") << std::optional<QByteArray>();
    QTest::newRow("bytes, then CR") << std::optional(QByteArray("ok\x00\xFF\r", 5));
    QTest::newRow("bytes after the CR are taken too") << std::optional(QByteArray("\rxy"));
}

// A reply that comes at once ends the wait at once, and leaves nothing waiting.
void TProtocolTest::crReplyInTime() {
    QFETCH(std::optional<QByteArray>, reply);
    if (reply)
        Misbehave({.Letter = 'c', .Reply = KitBytes(*reply)});
    QVERIFY(Protocol().LoadLow(0x12));
    QCOMPARE(Ticks(), 0u);
    QCOMPARE(Told(), QStringList());
    QCOMPARE(Waiting(), TBytes());
}

void TProtocolTest::crReplyLimit_data() {
    QTest::addColumn<TCommand>("command");
    QTest::addColumn<int>("late"); // ms
    QTest::addColumn<bool>("inTime");
    using namespace Commands;
    QTest::newRow("c 190 ms late") << LoadLow << 190 << true;
    QTest::newRow("c at its limit, 200 ms") << LoadLow << 200 << true;
    QTest::newRow("c as the wait ends, 201 ms") << LoadLow << 201 << true;
    QTest::newRow("c 202 ms late") << LoadLow << 202 << false;
    QTest::newRow("c 210 ms late") << LoadLow << 210 << false;
    QTest::newRow("A 190 ms late") << SetAddress << 190 << true;
    QTest::newRow("A 202 ms late") << SetAddress << 202 << false;
    QTest::newRow("A 210 ms late") << SetAddress << 210 << false;
    QTest::newRow("e 2900 ms late") << Erase << 2900 << true;
    QTest::newRow("e at its limit, 3000 ms") << Erase << 3000 << true;
    QTest::newRow("e 3002 ms late") << Erase << 3002 << false;
    QTest::newRow("e 3100 ms late") << Erase << 3100 << false;
}

// Each CR command's limit, either side of it: the wait is over once more than the limit has
// passed, at the tick after it, and takes what came by then. "e" goes without an argument: a
// byte after it would be a command too.
void TProtocolTest::crReplyLimit() {
    QFETCH(TCommand, command);
    QFETCH(int, late);
    QFETCH(bool, inTime);
    Misbehave({.Letter = command.Letter, .Late = std::chrono::milliseconds(late)});
    const TResult sent = Protocol().Send(command, command.Letter == 'e' ? -1 : 0);
    QCOMPARE(TRecordingView::Describe(sent),
             inTime ? QStringLiteral("done") : NoReplyTo(command.Letter)[0]);
    QCOMPARE(Ticks(), uint32_t(inTime ? late : command.Limit.count() + 1));
    QCOMPARE(Told(), inTime ? QStringList() : NoReplyTo(command.Letter));
    // What came too late waits, until the next command drops it (lateReplyAnswersNothing).
    AwaitNext();
    QCOMPARE(Waiting().size(), inTime ? 0u : 1u);
}

void TProtocolTest::countedReplyNeedsItsCount_data() {
    QTest::addColumn<TCommand>("command");
    QTest::addColumn<bool>("exact"); // the command line's rules, else the window's
    QTest::addColumn<int>("limit");  // ticks
    using namespace Commands;
    // The window's read word, and the command line's questions with their own limits.
    QTest::newRow("R") << ReadWord << false << 40000;
    QTest::newRow("s") << Signature << false << 1000;
    QTest::newRow("b") << BlockSupport << false << 200;
    // Bounded: no longer than a reply and its bytes' time on the line, 2 ms for two or three.
    QTest::newRow("R, exact: bounded") << ReadWord << true << 202;
    QTest::newRow("s, exact: bounded") << Signature << true << 202;
    QTest::newRow("b, exact: its own limit is less") << BlockSupport << true << 200;
}

// A counted reply short of its count is awaited to its limit, to the tick; the kit answers the
// next one in full: the bytes left over are dropped, never its start.
void TProtocolTest::countedReplyNeedsItsCount() {
    QFETCH(TCommand, command);
    QFETCH(bool, exact);
    QFETCH(int, limit);
    Use(TChip::Mega8, {}, exact ? ExactRules : LaxRules);
    const int count = command.Count;
    const QByteArray shortReply = QByteArray("\x12\x34\x56", count - 1);
    Misbehave({.Letter = command.Letter, .Reply = KitBytes(shortReply)});
    const TResult missing = Protocol().Send(command);
    QVERIFY(missing.Is<TUnexpected>());
    QCOMPARE(Carried(missing), shortReply);
    QCOMPARE(missing.As<TUnexpected>()->Command.Limit.count(), limit);
    QCOMPARE(Ticks(), uint32_t(limit));
    QCOMPARE(Told(), UnexpectedReplyTo(command.Letter));
    QCOMPARE(Waiting().size(), size_t(count - 1));

    const QByteArray fullReply = QByteArray("\xA1\xB2\xC3", count);
    Misbehave({.Letter = command.Letter, .Nth = 2, .Reply = KitBytes(fullReply)});
    const TResult full = Protocol().Send(command);
    QVERIFY(full);
    QCOMPARE(Carried(full), fullReply);
    QCOMPARE(Told(), UnexpectedReplyTo(command.Letter));
    QCOMPARE(Waiting(), TBytes());
    QCOMPARE(Wire(), QByteArray(2, command.Letter));
}

void TProtocolTest::countedReplyTakesAllWaiting_data() {
    QTest::addColumn<QByteArray>("reply"); // to "R"
    QTest::addColumn<bool>("exact");
    QTest::addColumn<QString>("result");
    const QString done = QStringLiteral("done");
    QTest::newRow("three bytes") << QByteArray("\x12\x34\x56") << false << done;
    QTest::newRow("ten bytes") << QByteArray("abcdefghij") << false << done;
    QTest::newRow("NUL bytes") << QByteArray("\x00\x0D\x00", 3) << false << done;
    QTest::newRow("exact: the word alone") << QByteArray("\x00\x0D", 2) << true << done;
    QTest::newRow("exact: a byte too many")
        << QByteArray("\x12\x34\x56") << true << "more than the reply to R";
    QTest::newRow("exact: a flood after the word")
        << QByteArray(2 + CrReplyMost, 'x') << true << "flood at R";
}

// As the window takes a counted reply: with every byte waiting when its count is in. The command
// line's rules take exactly the count.
void TProtocolTest::countedReplyTakesAllWaiting() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, exact);
    QFETCH(QString, result);
    Use(TChip::Mega8, {}, exact ? ExactRules : LaxRules);
    Misbehave({.Letter = 'R', .Reply = KitBytes(reply)});
    const TResult read = Protocol().ReadWord();
    QCOMPARE(TRecordingView::Describe(read), result);
    if (read || read.Is<TSurplus>())
        QCOMPARE(Carried(read), reply);
    QCOMPARE(Ticks(), 0u);
    QCOMPARE(Waiting(), TBytes());
    QCOMPARE(Told(), read ? QStringList() : QStringList{result});
}

void TProtocolTest::exactReplySettles_data() {
    QTest::addColumn<bool>("exact");
    QTest::addColumn<QByteArray>("after"); // on the line after the word
    QTest::addColumn<bool>("next");        // another command, else Settle
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("ticks");
    QTest::addColumn<QByteArray>("wire");
    const QString surplus = QStringLiteral("more than the reply to R");
    const QByteArray read("R");
    const QByteArray readAndLoad("Rc\x00", 3);
    QTest::newRow("quiet for QuietTime")
        << true << QByteArray() << false << "done" << int(QuietTime.count()) << read;
    QTest::newRow("a byte within it") << true << QByteArray("x") << false << surplus << 0 << read;
    QTest::newRow("a byte before the next command")
        << true << QByteArray("x") << true << surplus << 0 << read;
    QTest::newRow("quiet before the next command")
        << true << QByteArray() << true << "done" << 0 << readAndLoad;
    QTest::newRow("the window's rules: nothing awaited")
        << false << QByteArray("x") << false << "done" << 0 << read;
    QTest::newRow("the window's rules: dropped by the next command")
        << false << QByteArray("x") << true << "done" << 0 << readAndLoad;
}

// With exact rules a counted reply is whole only if the line stays quiet after it: for QuietTime
// when the run settles, or up to the next command, which then does not go out.
void TProtocolTest::exactReplySettles() {
    QFETCH(bool, exact);
    QFETCH(QByteArray, after);
    QFETCH(bool, next);
    QFETCH(QString, result);
    QFETCH(int, ticks);
    QFETCH(QByteArray, wire);
    Use(TChip::Mega8, {}, exact ? ExactRules : LaxRules);
    QVERIFY(Protocol().ReadWord());
    FLink->Kit.Send(KitBytes(after));
    FStart = Now();
    const TResult settled = next ? Protocol().LoadLow(0) : Protocol().Settle();
    QCOMPARE(TRecordingView::Describe(settled), result);
    if (settled.Is<TSurplus>())
        QCOMPARE(Carried(settled), after);
    QCOMPARE(Ticks(), uint32_t(ticks));
    QCOMPARE(Told(), settled ? QStringList() : QStringList{result});
    QCOMPARE(Wire(), wire);
}

void TProtocolTest::yAwaitsNothing_data() {
    QTest::addColumn<bool>("open");
    QTest::addColumn<bool>("vanish"); // the far end closes at the "y"
    QTest::newRow("kit listening") << true << false;
    QTest::newRow("kit gone at it") << true << true;
    QTest::newRow("port not open") << false << false;
}

// Not a single wait: the clock stays where it was.
void TProtocolTest::yAwaitsNothing() {
    QFETCH(bool, open);
    QFETCH(bool, vanish);
    if (!open)
        Protocol().ClosePort();
    Misbehave({.Letter = 'y', .Vanish = vanish});
    QVERIFY(Protocol().Leave());
    QCOMPARE(FLink->Kit.Waits, 0);
    QCOMPARE(Ticks(), 0u);
    QCOMPARE(Told(), QStringList());
    QCOMPARE(Wire(), open ? QByteArray("y") : QByteArray());
}

// The wait of the CR commands ends at a CR alone, after any bytes, NUL bytes too; bytes that
// never end in one are a reply of another form, once the wait is over.
void TProtocolTest::crEndsTheWait_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ends");
    QTest::newRow("CR") << QByteArray("ab\r") << true;
    QTest::newRow("LF") << QByteArray("ab\n") << false;
    QTest::newRow("NUL before the CR") << QByteArray("a\0b\r", 4) << true;
}

void TProtocolTest::crEndsTheWait() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, ends);
    Misbehave({.Letter = 'c', .Reply = KitBytes(reply)});
    const TResult sent = Protocol().LoadLow(1);
    QCOMPARE(bool(sent), ends);
    QCOMPARE(Ticks(), uint32_t(ends ? 0 : ReplyTime.count() + 1));
    QCOMPARE(Told(), ends ? QStringList() : UnexpectedReplyTo('c'));
    if (!ends)
        QCOMPARE(Carried(sent), reply);
}

void TProtocolTest::strayBytesAnswerNothing_data() {
    QTest::addColumn<QByteArray>("stray"); // on the line before the command goes out
    QTest::addColumn<QByteArray>("reply"); // the kit's, 50 ms late; empty: none
    QTest::newRow("CR, no reply") << QByteArray("\r") << QByteArray();
    QTest::newRow("CR amid bytes, no reply") << QByteArray("a\rb") << QByteArray();
    QTest::newRow("CR, then the reply") << QByteArray("\r") << QByteArray("ok\r");
    QTest::newRow("bytes, then the reply") << QByteArray("a\rb\x00", 4) << QByteArray("\r");
}

// Bytes on the line before a command (a late reply, noise) are dropped when it goes out: only
// the kit's reply ends its wait, at the tick it comes, and that reply is taken whole.
void TProtocolTest::strayBytesAnswerNothing() {
    QFETCH(QByteArray, stray);
    QFETCH(QByteArray, reply);
    Misbehave({.Letter = 'c', .Reply = KitBytes(reply), .Late = std::chrono::milliseconds(50)});
    FLink->Kit.Send(KitBytes(stray));
    Arrive();
    QCOMPARE(Waiting().size(), size_t(stray.size()));
    const TResult sent = Protocol().LoadLow(0x12);
    QCOMPARE(bool(sent), !reply.isEmpty());
    QCOMPARE(Ticks(), uint32_t(reply.isEmpty() ? ReplyTime.count() + 1 : 50));
    QCOMPARE(Told(), reply.isEmpty() ? NoReplyTo('c') : QStringList());
    QCOMPARE(Waiting(), TBytes());
}

void TProtocolTest::lateReplyAnswersNothing_data() {
    QTest::addColumn<TCommand>("command");
    QTest::addColumn<int>("argument");
    QTest::newRow("c 250 ms late") << Commands::LoadLow << 0;
    QTest::newRow("A 250 ms late") << Commands::SetAddress << 0;
    QTest::newRow("m 250 ms late") << Commands::WritePage << -1;
}

// A reply that comes after its command's limit answers neither that command nor the next: the
// next 'c' gets its own reply, and the read-back after it the word.
void TProtocolTest::lateReplyAnswersNothing() {
    QFETCH(TCommand, command);
    QFETCH(int, argument);
    Misbehave({.Letter = command.Letter, .Late = std::chrono::milliseconds(250)});
    QVERIFY(Protocol().Send(command, argument).Is<TNoReply>());
    // The late reply comes while the failure is told.
    AwaitNext();
    QCOMPARE(Ticks(), 250u);
    QCOMPARE(Waiting().size(), 1u);
    QVERIFY(Protocol().LoadLow(0));
    const TResult word = Protocol().ReadWord();
    const QByteArray flash = Flash();
    QCOMPARE(Carried(word), flash.mid(1, 1) + flash.mid(0, 1));
    QCOMPARE(Told(), NoReplyTo(command.Letter));
    QCOMPARE(Waiting(), TBytes());
    QCOMPARE(Wire(), Bytes(Frame(command, argument)) + Bytes(Frame(Commands::LoadLow, 0)) + "R");
}

void TProtocolTest::crReplyIsBounded_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("answered");
    QTest::newRow("CR as the last byte allowed") << QByteArray(CrReplyMost - 1, 'x') + '\r' << true;
    QTest::newRow("CR one byte past it") << QByteArray(CrReplyMost, 'x') + '\r' << false;
    QTest::newRow("a flood without CR") << QByteArray(64 * 1024, 'x') << false;
}

// More bytes than a CR reply has, without its CR, are no reply: the wait ends at once.
void TProtocolTest::crReplyIsBounded() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, answered);
    Misbehave({.Letter = 'c', .Reply = KitBytes(reply)});
    QCOMPARE(bool(Protocol().LoadLow(0)), answered);
    QCOMPARE(Told(), answered ? QStringList() : QStringList{"flood at c"});
    QCOMPARE(Ticks(), 0u);
}

void TProtocolTest::farEndVanishes_data() {
    VanishingRows();
}

// A dead port ends the wait at once, whatever its limit; what follows fails at once, and closing
// twice is harmless.
void TProtocolTest::farEndVanishes() {
    QFETCH(TCommand, command);
    QFETCH(int, argument);
    QFETCH(QByteArray, reply);
    const char letter = command.Letter;
    Misbehave({.Letter = letter, .Reply = KitBytes(reply), .Vanish = true});
    QVERIFY(Protocol().Send(command, argument).Is<TPortGone>());
    QCOMPARE(Ticks(), 0u);
    const QStringList gone{QStringLiteral("port gone at %1").arg(letter)};
    QCOMPARE(Told(), gone);
    QVERIFY(!FLink->Kit.Opened());
    QVERIFY(Protocol().SetAddress(0).Is<TPortGone>());
    QCOMPARE(Ticks(), 0u);
    QCOMPARE(Told(), gone + QStringList{"port gone at A"});
    Protocol().ClosePort();
    QVERIFY(!FLink->Kit.Opened());
}

void TProtocolTest::readSignature_data() {
    QTest::addColumn<TChip>("chip");
    QTest::addColumn<QList<QByteArray>>("replies"); // to each "s"; none: the kit's own
    QTest::addColumn<QString>("result");
    QTest::addColumn<QByteArray>("read");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<int>("ticks");
    const QByteArray once("s");
    const QString done = QStringLiteral("done");
    const QString surplus = QStringLiteral("more than the reply to s");
    const QString none = QStringLiteral("no reply to s");
    const int quiet = int(QuietTime.count());
    const int limit = int(SignatureTime.count());
    const int crLimit = int(ReplyTime.count());
    QTest::newRow("Mega8") << TChip::Mega8 << QList<QByteArray>() << done
                           << QByteArray::fromHex("1E9307") << once << quiet;
    QTest::newRow("Mega16") << TChip::Mega16 << QList<QByteArray>() << done
                            << QByteArray::fromHex("1E9403") << once << quiet;
    QTest::newRow("Mega32") << TChip::Mega32 << QList<QByteArray>() << done
                            << QByteArray::fromHex("1E9502") << once << quiet;
    QTest::newRow("two bytes") << TChip::Mega8 << QList{QByteArray::fromHex("1E93")} << surplus
                               << QByteArray::fromHex("1E93") << once << limit;
    // A kit still running its own program, which prints.
    QTest::newRow("a byte too many") << TChip::Mega8 << QList{QByteArray::fromHex("1E930741")}
                                     << surplus << QByteArray::fromHex("1E930741") << once << 0;
    QTest::newRow("no answer") << TChip::Mega8 << QList{QByteArray()} << none << QByteArray()
                               << once << limit;
    // The CR of a killed run's erase that came after our question.
    QTest::newRow("a late CR first") << TChip::Mega8 << QList{QByteArray::fromHex("0D1E9307")}
                                     << done << QByteArray::fromHex("1E9307") << once << quiet;
    // Our "s" taken as the parameter of an AVR109 bootloader's "y": asked once more, once the CR
    // has waited its reply time for a signature after it.
    QTest::newRow("a lone CR, then the signature")
        << TChip::Mega16 << QList{QByteArray("\r")} << done << QByteArray::fromHex("1E9403")
        << QByteArray("ss") << crLimit + quiet;
    QTest::newRow("a lone CR twice") << TChip::Mega16 << QList{QByteArray("\r"), QByteArray("\r")}
                                     << none << QByteArray() << QByteArray("ss") << 2 * crLimit;
}

// As the command line asks: held to exactly three bytes, and the line quiet after them.
void TProtocolTest::readSignature() {
    QFETCH(TChip, chip);
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QString, result);
    QFETCH(QByteArray, read);
    QFETCH(QByteArray, wire);
    QFETCH(int, ticks);
    Use(chip, {}, ExactRules);
    for (int nth = 1; nth <= replies.size(); ++nth)
        Misbehave({.Letter = 's', .Nth = nth, .Reply = KitBytes(replies[nth - 1])});
    const TResult signature = Protocol().ReadSignature();
    QCOMPARE(TRecordingView::Describe(signature), result);
    QCOMPARE(Carried(signature), read);
    QCOMPARE(Wire(), wire);
    QCOMPARE(Ticks(), uint32_t(ticks));
    QCOMPARE(Told(), QStringList());
}

void TProtocolTest::chipBySignature_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("chip");
    QTest::newRow("Mega8") << QByteArray::fromHex("1E9307") << "Mega8";
    QTest::newRow("Mega8, last byte first") << QByteArray::fromHex("07931E") << "Mega8";
    QTest::newRow("Mega16") << QByteArray::fromHex("1E9403") << "Mega16";
    QTest::newRow("Mega32") << QByteArray::fromHex("1E9502") << "Mega32";
    QTest::newRow("a chip the kit has not") << QByteArray::fromHex("1E9602") << QString();
    QTest::newRow("Mega8's bytes mixed") << QByteArray::fromHex("931E07") << QString();
    QTest::newRow("bytes of two chips") << QByteArray::fromHex("1E9303") << QString();
    QTest::newRow("erased") << QByteArray::fromHex("FFFFFF") << QString();
}

void TProtocolTest::chipBySignature() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, chip);
    const std::optional<TChipType> found =
        ChipBySignature({uint8_t(bytes[0]), uint8_t(bytes[1]), uint8_t(bytes[2])});
    QCOMPARE(found ? QString::fromLatin1(found->Name.data(), qsizetype(found->Name.size()))
                   : QString(),
             chip);
}

void TProtocolTest::blockSize_data() {
    QTest::addColumn<std::optional<QByteArray>>("reply"); // to "b"; nothing: the kit's own
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("ticks"); // until the answer was clear
    const int limit = int(ReplyTime.count());
    QTest::newRow("Y, 128 bytes") << std::optional<QByteArray>() << 128 << 0;
    QTest::newRow("Y, 256 bytes") << std::optional(QByteArray::fromHex("590100")) << 256 << 0;
    QTest::newRow("?: a bootloader without block mode")
        << std::optional(QByteArrayLiteral("?")) << 0 << 0;
    QTest::newRow("no answer") << std::optional(QByteArray()) << 0 << limit;
    QTest::newRow("N") << std::optional(QByteArray::fromHex("4E0080")) << 0 << 0;
    QTest::newRow("Y and one byte") << std::optional(QByteArray::fromHex("5900")) << 0 << limit;
    QTest::newRow("an odd size") << std::optional(QByteArray::fromHex("590081")) << 0 << 0;
    QTest::newRow("a size of 0") << std::optional(QByteArray::fromHex("590000")) << 0 << 0;
}

// Whatever came instead of a usable answer is dropped with the next command.
void TProtocolTest::blockSize() {
    QFETCH(std::optional<QByteArray>, reply);
    QFETCH(int, size);
    QFETCH(int, ticks);
    Use(TChip::Mega16, TKitLink{.BlockSize = 128});
    if (reply)
        Misbehave({.Letter = 'b', .Reply = KitBytes(*reply)});
    const TResult offered = Protocol().BlockSize();
    QVERIFY(offered);
    QCOMPARE(offered.Done().Value, uint32_t(size));
    QCOMPARE(Ticks(), uint32_t(ticks));
    QCOMPARE(Carried(Protocol().ReadWord()).left(1), Flash().mid(1, 1));
    QCOMPARE(Wire(), QByteArray("bR"));
    QCOMPARE(Told(), QStringList());
}

QTEST_GUILESS_MAIN(TProtocolTest)
#include "tst_protocol.moc"
