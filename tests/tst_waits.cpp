// The waits of a run: each ends the moment its condition holds, the window stays alive in all of
// them, and what the user clicks or types waits for the run's own message points. Against the kit
// simulator on a real pseudo-terminal.

#include "platform/qccom32.h"
#include "platform/tickcount.h"
#include "run.h"
#include "stream.h"
#include "support.h"
#include "testing.h"
#include "window/main.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <memory>

#ifdef Q_OS_LINUX
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

namespace {

// Calls action with each event of `type` that reaches a widget (not a window) of the program.
class TEventSpy : public QObject {
public:
    TEventSpy(QEvent::Type type, std::function<void(QObject *)> action)
        : FType(type), FAction(std::move(action)) {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == FType && watched->isWidgetType())
            FAction(watched);
        return false;
    }

private:
    QEvent::Type FType;
    std::function<void(QObject *)> FAction;
};

#ifdef Q_OS_LINUX
// The driver as the link sees it through its port's Ioctl.
struct TDriver {
    bool Supported = true;
    int Flags = 0;
    int Sets = 0;
};
TDriver Driver;

int FakeIoctl(int, unsigned long request, void *argument) {
    auto *serial = static_cast<serial_struct *>(argument);
    if (!Driver.Supported) {
        errno = ENOTTY;
        return -1;
    }
    if (request == TIOCGSERIAL) {
        serial->flags = Driver.Flags;
    } else if (request == TIOCSSERIAL) {
        Driver.Flags = serial->flags;
        ++Driver.Sets;
    }
    return 0;
}
#endif

} // namespace

class TWaitsTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void repliesNeedNoTick();
    void windowAnswersDuringWrites();
    void inputWaitsForTheRunsMessagePoints();
    void lowLatency_data();
    void lowLatency();

private:
    // Presses "Program" on an image of `size` bytes, and calls during with the writes under way.
    void ProgramWhileWriting(int size, const std::function<void()> &during);

    std::unique_ptr<TKit> FKit;
    std::unique_ptr<TShownWindow> FWindow;
};

void TWaitsTest::init() {
    ResetSignals();
    FKit = std::make_unique<TKit>(TChip::Mega8);
}

void TWaitsTest::cleanup() {
    FWindow.reset();
    FKit.reset();
    ResetSignals();
}

// With the tick count held still, a wait that needed the count to move would never end: the CR
// wait, the counted wait and the signature's all end at their reply.
void TWaitsTest::repliesNeedNoTick() {
    TEngineLink link;
    link.Ports.Route(1, FKit->Device());
    TProtocol &protocol = link.Protocol;
    QVERIFY(protocol.OpenPort());
    link.Clock.Set(1000, 0);
    QVERIFY(protocol.SetAddress(0));
    const TResult word = protocol.ReadWord();
    QVERIFY(word);
    // High byte first: the flash holds the word's low byte first.
    const QByteArray flash = FKit->Flash();
    QCOMPARE(word.Done().Data, (TBytes{uint8_t(flash[1]), uint8_t(flash[0])}));
    QCOMPARE(protocol.ReadSignature().Done().Data, (TBytes{0x1E, 0x93, 0x07}));
    QCOMPARE(link.Clock.Now(), 1000u);
    QCOMPARE(link.View.Told, QStringList());
}

void TWaitsTest::ProgramWhileWriting(int size, const std::function<void()> &during) {
    FWindow = std::make_unique<TShownWindow>(TestPorts(FKit->Device()));
    QVERIFY(FWindow->Exposed);
    QVERIFY(LoadThroughWindow(*FWindow, FWindow->Answerer, FixtureImage(size)));
    TPaintWatch watch(Part<QPlainTextEdit>(*FWindow, "Memo1"),
                      Part<QProgressBar>(*FWindow, "ProgressBar1"));
    bool started = false;
    watch.OnLine = [&](const QString &line) {
        if (line == QStringLiteral("Programing Memory...") && !std::exchange(started, true))
            during();
    };
    QTest::mouseClick(Part<QPushButton>(*FWindow, "Button1"), Qt::LeftButton);
    QVERIFY(started);
}

// Between the commands of the writes only their CR waits run: a repaint and a close asked for
// then are handled there, and the close ends the run before the read-back, with no box.
void TWaitsTest::windowAnswersDuringWrites() {
    QList<QByteArray> logAtPaint;
    TEventSpy paints(QEvent::Paint, [&](QObject *widget) {
        if (FWindow && widget == Part<QLabel>(*FWindow, "Label1") && logAtPaint.isEmpty())
            logAtPaint = FKit->Log();
    });
    ProgramWhileWriting(8192, [&] {
        QTimer::singleShot(10, FWindow.get(),
                           [this] { Part<QLabel>(*FWindow, "Label1")->update(); });
        QTimer::singleShot(30, FWindow.get(), [this] {
            QCoreApplication::postEvent(FWindow->windowHandle(), new QCloseEvent);
        });
    });
    QVERIFY(CountOf(logAtPaint, 'c') > 0);
    QCOMPARE(CountOf(logAtPaint, 'R'), 0);
    QVERIFY(!FWindow->isVisible());
    QCOMPARE(CountOf(FKit->Log(), 'R'), 0);
    QCOMPARE(FWindow->Answerer.Texts(), QStringList());
    QVERIFY(!Part<TQCCom32>(*FWindow, "QCCom321")->Opened());
}

// A key pressed during the writes reaches the window only once they are done, at the read-back's
// first counted wait, which handles input as the polls of a counted reply always did.
void TWaitsTest::inputWaitsForTheRunsMessagePoints() {
    QList<QByteArray> logAtPress;
    QList<QByteArray> logAtDelivery;
    TEventSpy keys(QEvent::KeyPress, [&](QObject *) {
        if (logAtDelivery.isEmpty())
            logAtDelivery = FKit->Log();
    });
    ProgramWhileWriting(4096, [&] {
        QTimer::singleShot(10, FWindow.get(), [&] {
            logAtPress = FKit->Log();
            QCoreApplication::postEvent(FWindow->windowHandle(),
                                        new QKeyEvent(QEvent::KeyPress, Qt::Key_F13, {}));
        });
    });
    QCOMPARE(FWindow->Answerer.Texts(), QStringList{QStringLiteral("Program send.")});
    QVERIFY(!logAtPress.isEmpty());
    QCOMPARE(CountOf(logAtPress, 'R'), 0);
    // Every page was written by then: the first wait that takes input is the read-back's.
    QCOMPARE(CountOf(logAtDelivery, 'm'), 4096 / FKit->PageSize());
}

void TWaitsTest::lowLatency_data() {
    QTest::addColumn<bool>("supported");
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("whileOpen");
    QTest::addColumn<int>("sets");
#ifdef Q_OS_LINUX
    constexpr int LowLatency = ASYNC_LOW_LATENCY;
    QTest::newRow("switched on, then restored") << true << 0x40 << (0x40 | LowLatency) << 2;
    QTest::newRow("already on, left alone")
        << true << (0x40 | LowLatency) << (0x40 | LowLatency) << 0;
    QTest::newRow("no such setting") << false << 0 << 0 << 0;
#endif
}

void TWaitsTest::lowLatency() {
#ifdef Q_OS_LINUX
    QFETCH(bool, supported);
    QFETCH(int, flags);
    QFETCH(int, whileOpen);
    QFETCH(int, sets);
    Driver = {supported, flags, 0};
    TEngineLink link;
    link.Ports.Route(1, FKit->Device());
    link.Com.Ioctl = FakeIoctl;
    QVERIFY(link.Protocol.OpenPort());
    QCOMPARE(Driver.Flags, whileOpen);
    QVERIFY(link.Protocol.LoadLow(1));
    link.Protocol.ClosePort();
    QCOMPARE(Driver.Flags, flags);
    QCOMPARE(Driver.Sets, sets);
    QCOMPARE(link.View.Told, QStringList());
#else
    QSKIP("low-latency mode is a Linux setting");
#endif
}

QTEST_MAIN(TWaitsTest)
#include "tst_waits.moc"
