// A whole "Mega32" flash of 32 KiB, programmed and verified through the window against the kit
// simulator that keeps the time of a 19200-baud line and of the flash. It prints the run's wall
// time next to the time its bytes need on the wire.

#include "kit.h"
#include "main.h"
#include "platform/qccom32.h"
#include "run.h"
#include "support.h"

#include <QElapsedTimer>
#include <QTest>

class TPacedTest : public QObject {
    Q_OBJECT

private slots:
    void wholeMega32AtLineSpeed();
};

void TPacedTest::wholeMega32AtLineSpeed() {
    TKit kit(TChip::Mega32, true);
    TQCCom32::SetDeviceName(1, kit.Device());
    TFirmwareForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    TModalAnswerer answerer;
    ChooseEntry(form.ComboBox1, 2);
    const QByteArray image = FixtureImage(32 * 1024, 7);
    QVERIFY(LoadThroughWindow(form, answerer, image));

    // With 16384 words, the first refresh of the verification comes after the 164th "R".
    TPaintWatch watch(form.Memo1, form.ProgressBar1);
    qsizetype readBefore1Percent = -1;
    watch.OnLine = [&](const QString &line) {
        if (line == QStringLiteral("Memory Verification...1%") && readBefore1Percent < 0)
            readBefore1Percent = kit.Log().count("R");
    };
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    const double wall = double(clock.elapsed()) / 1000;

    QCOMPARE(answerer.Texts(), QStringList{QStringLiteral("Program send.")});
    QCOMPARE(kit.Flash(), image);
    QCOMPARE(MemoLines(form.Memo1),
             (QStringList{"Erase Program Memory... OK", "Programing Memory...100%",
                          "Verifyng Memory...OK"}));
    QCOMPARE(readBefore1Percent, 164);
    QCOMPARE(watch.LinesStarting(QStringLiteral("Memory Verification...")).size(), 101);
    QTRY_COMPARE(kit.Log().size(), 1 + 256 * 131 + 1 + 16384 + 1);

    // 10 bits a byte at 19200 baud, both directions, one command at a time.
    const int64_t bytes = kit.BytesIn() + kit.BytesOut();
    qInfo("wall time %.1f s; wire time %.1f s for %lld bytes", wall, double(bytes) / 1920,
          static_cast<long long>(bytes));
    TQCCom32::SetDeviceName(1, QString());
}

QTEST_MAIN(TPacedTest)
#include "tst_paced.moc"
