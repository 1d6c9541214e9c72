// The window on a real X server, for what only a window system does: a close asked for by the
// window manager (WM_DELETE_WINDOW) while a modal box blocks the window. Run under xvfb-run with
// the xcb platform (x11/run.sh), and skipped where there is no X server.

#include "fixture.h"
#include "run.h"
#include "stream.h"
#include "support.h"
#include "testing.h"

#include "platform/x11.h"

#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

// What a window manager sends when the user clicks a window's close button.
void AskToClose(const QWidget &window) {
    xcb_connection_t *connection = XConnection();
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window.winId());
    event.type = XAtom(connection, "WM_PROTOCOLS");
    event.data.data32[0] = XAtom(connection, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char *>(&event));
    xcb_flush(connection);
}

} // namespace

class TX11Test : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void closeWhileABoxIsUp_data();
    void closeWhileABoxIsUp();
};

void TX11Test::init() {
    ResetSignals();
    if (XConnection() == nullptr)
        QSKIP("no X server: run under xvfb-run with QT_QPA_PLATFORM=xcb");
}

void TX11Test::cleanup() {
    ResetSignals();
}

void TX11Test::closeWhileABoxIsUp_data() {
    QTest::addColumn<bool>("asked");
    QTest::newRow("no close: the run goes on past the box") << false;
    QTest::newRow("close asked: the run ends once the box is answered") << true;
}

// A page write without its reply is reported in a box, and the run goes on after it, unless the
// user closed the window meanwhile: then nothing more is sent, the port is released and the
// window closes.
void TX11Test::closeWhileABoxIsUp() {
    QFETCH(bool, asked);
    TKit kit(TChip::Mega8);
    kit.AddMisdeed({.Letter = 'm', .Nth = 1, .Reply = TKitBytes()});
    const auto window = std::make_unique<TShownWindow>(TestPorts(kit.Device()));
    QVERIFY(window->Exposed);
    const QByteArray image = FixtureImage(3 * 64);
    QVERIFY(LoadThroughWindow(*window, window->Answerer, image));
    window->Answerer.OnBox = [&](QMessageBox *) {
        if (!asked)
            return;
        AskToClose(*window);
        // The window system's round trip, while the box is still up.
        QTest::qWait(200);
    };
    QTest::mouseClick(Part<QPushButton>(*window, "Button1"), Qt::LeftButton);

    const QList<QByteArray> whole = WholeRun(image, 64);
    QTRY_COMPARE(kit.Log(), asked ? Through(whole, 'm', 1) : whole);
    QCOMPARE(window->Answerer.Texts().first(), QStringLiteral("Communication error."));
    QCOMPARE(window->Answerer.Texts().size(), asked ? 1 : 2);
    QCOMPARE(window->isVisible(), !asked);
    QVERIFY(!Part<TQCCom32>(*window, "QCCom321")->Opened());
}

QTEST_MAIN(TX11Test)
#include "tst_x11.moc"
