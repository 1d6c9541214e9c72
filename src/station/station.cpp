/*
 * Flashes many kits at once from one HEX file and shows each as a row of a table. Start reads the
 * file afresh, opens the day's report and hands the kits to a batch, which calls back here: Joined
 * ties a kit's number to a row, Progressed and Tried bring that row up to date, and Finished ends
 * the run. FRows keeps the rows in the order they came, while FOrder and FPlace translate between
 * a row and its place in the table, where failures stand first. While no batch runs, a timer
 * compares the rows with the ports present. FRunning tells the two phases apart, and closing,
 * ticking and the controls depend on it.
 */
#include "station/station.h"

#include "station/kittable.h"

#include "platform/diagnostics.h"
#include "platform/files.h"
#include "platform/fonts.h"
#include "platform/reportfile.h"
#include "platform/stopsignals.h"
#include "wording/filewords.h"
#include "wording/kitwords.h"
#include "wording/text.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <numeric>

namespace {

const QString Title = QStringLiteral("vostel kit station");

// A class's PCs: a screen of 1366 × 768 with a taskbar along it; and the room a window's frame
// takes around what it shows.
constexpr QSize ClassScreen{1366, 768 - 40};
constexpr QSize FrameRoom{16, 36};

// The station's own settings; the loader's window keeps none.
class TStationSettings : public QSettings {
public:
    TStationSettings() : QSettings(QStringLiteral("bellorin"), QStringLiteral("station")) {}
};

QString SecondsText(double seconds) {
    return QStringLiteral("%1 s").arg(seconds, 0, 'f', 1);
}

// Results whose words are among the longest a row shows.
const TResult LongResults[] = {
    {TNoReply{{Commands::LoadLow}}},          {TNoReply{{Commands::LoadLow}, true}},
    {TPortGone{{Commands::WritePage}}},       {TDiffered{}},
    {TWrongChip{ChipTypes[2], ChipTypes[0]}}, {TPortNotOpened{}},
};

} // namespace

// The order matters. The widgets are made before the list that names them; the given kits get
// their rows before the first look at the ports, which would otherwise list them as newly found;
// the layout is restored last, so that kept column widths replace those fitted to the sample
// words.
TStationWindow::TStationWindow(const TPortNames &names, const QList<TPortInfo> &kits,
                               QWidget *parent)
    : QMainWindow(parent), FNames(names), FGiven(kits) {
    // The window's fallback for the dialog faces that Wine lacks: never a serif face.
    UseFontSubstitutes();
    setWindowTitle(Title);
    setWindowIcon(QIcon(QStringLiteral(":/hicolor/48x48/apps/bellorin.png")));
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setSpacing(4);
    layout->addWidget(MakeSettings());
    layout->addWidget(MakeButtons());
    MakeTable();
    layout->addWidget(Kits, 1);
    setCentralWidget(central);
    KeptLabel = new QLabel(this);
    KeptLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusBar()->addPermanentWidget(KeptLabel);
    OpenDialog = new QFileDialog(this, QStringLiteral("Open the HEX file for every kit"), {},
                                 QStringLiteral("Intel HEX files (*.hex *.ihx);;All files (*)"));
    OpenDialog->setFileMode(QFileDialog::ExistingFile);
    ReportDialog = new QFileDialog(this, QStringLiteral("Save the report"), {},
                                   QStringLiteral("CSV files (*.csv);;All files (*)"));
    ReportDialog->setAcceptMode(QFileDialog::AcceptSave);
    ReportDialog->setDefaultSuffix(QStringLiteral("csv"));
    // Named, for tests and accessibility tools to find them.
    const std::initializer_list<std::pair<QObject *, const char *>> parts{
        {FileLabel, "FileLabel"},
        {FileButton, "FileButton"},
        {ChipBox, "ChipBox"},
        {TriesBox, "TriesBox"},
        {LockBox, "LockBox"},
        {FlashAllButton, "FlashAllButton"},
        {WatchButton, "WatchButton"},
        {RetryButton, "RetryButton"},
        {StopButton, "StopButton"},
        {ReportButton, "ReportButton"},
        {Kits, "Kits"},
        {CountLabel, "CountLabel"},
        {KeptLabel, "KeptLabel"},
        {OpenDialog, "OpenDialog"},
        {ReportDialog, "ReportDialog"}};
    for (const auto &[part, name] : parts)
        part->setObjectName(QLatin1String(name));
    // AddRow returns the row's index, through which it is marked as given: LookAtPorts then
    // neither removes it nor changes its presence.
    for (const TPortInfo &kit : FGiven)
        FRows[size_t(AddRow(kit, 1, true))].Given = true;
    // Three timers: FClock renews the running times once a second during a batch, FRedraw gathers
    // progress for 100 ms and draws it once, FLook looks for ports once a second between batches.
    FClock.setInterval(1000);
    FRedraw.setInterval(100);
    FRedraw.setSingleShot(true);
    FLook.setInterval(1000);
    ConnectHandlers();
    // Ctrl+C, SIGTERM or SIGHUP: every kit stops after the command under way, then the window
    // closes.
    WhenStopSignal(this, [this] {
        // Set before Stop, because Finished reads it to decide whether the window closes once the
        // batch is over.
        FClosing = true;
        if (FRunning)
            Stop(SignalName(StopSignal()));
        else
            close();
    });
    LookAtPorts();
    FLook.start();
    KeptLabel->setText(
        QStringLiteral("Each try is kept in %1").arg(QDir::toNativeSeparators(KeptReport())));
    ShowCounts();
    EnableControls();
    RestoreLayout();
}

// The channels' threads end before the window goes.
TStationWindow::~TStationWindow() = default;

// The day is read at each call, so a batch started after midnight goes into the new day's report
// even if the window was opened the day before.
QString TStationWindow::LessonName() {
    return QStringLiteral("lesson-%1.csv").arg(QDate::currentDate().toString(Qt::ISODate));
}

QString TStationWindow::KeptReport() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(LessonName());
}

// Entry 0 of the chip box means that no chip is given, and entry i + 1 stands for ChipTypes[i].
// Read, Why and SetChip all count on this shift by one, so an entry added in front must change
// them too.
QWidget *TStationWindow::MakeSettings() {
    auto *settings = new QWidget(this);
    auto *form = new QFormLayout(settings);
    form->setContentsMargins({});
    auto *file = new QHBoxLayout;
    FileLabel = new QLabel(QStringLiteral("No file chosen"), settings);
    FileLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    FileButton = new QPushButton(QStringLiteral("&Open file..."), settings);
    file->addWidget(FileLabel, 1);
    file->addWidget(FileButton);
    form->addRow(QStringLiteral("File:"), file);
    auto *choices = new QHBoxLayout;
    ChipBox = new QComboBox(settings);
    ChipBox->addItem(QStringLiteral("Each kit's own (asked)"));
    for (const TChipType &chip : ChipTypes)
        ChipBox->addItem(Text(chip.Name));
    auto *chipLabel = new QLabel(QStringLiteral("C&hip:"), settings);
    chipLabel->setBuddy(ChipBox);
    TriesBox = new QSpinBox(settings);
    TriesBox->setRange(0, 9);
    // The style's measure leaves the digit touching the arrows (Wine's, with a substitute face):
    // a character's room more, so that the value always shows whole.
    TriesBox->setMinimumWidth(TriesBox->sizeHint().width() +
                              TriesBox->fontMetrics().averageCharWidth());
    auto *triesLabel = new QLabel(QStringLiteral("Tries &again after a failure:"), settings);
    triesLabel->setBuddy(TriesBox);
    LockBox = new QCheckBox(QStringLiteral("&Lock settings"), settings);
    LockBox->setToolTip(QStringLiteral("Keeps the file and the choices fixed between batches "
                                       "too; while a batch runs they always are."));
    choices->addWidget(chipLabel);
    choices->addWidget(ChipBox);
    choices->addSpacing(16);
    choices->addWidget(triesLabel);
    choices->addWidget(TriesBox);
    choices->addSpacing(16);
    choices->addWidget(LockBox);
    choices->addStretch(1);
    form->addRow(choices);
    return settings;
}

QWidget *TStationWindow::MakeButtons() {
    auto *buttons = new QWidget(this);
    auto *row = new QHBoxLayout(buttons);
    row->setContentsMargins({});
    FlashAllButton = new QPushButton(QStringLiteral("&Flash all"), buttons);
    FlashAllButton->setToolTip(QStringLiteral("Flashes every kit ticked, at once."));
    WatchButton = new QPushButton(QStringLiteral("Flash each kit that is &plugged in"), buttons);
    WatchButton->setCheckable(true);
    WatchButton->setToolTip(QStringLiteral("Flashes the kits on USB adapters now, then each "
                                           "one as it is plugged in, until pressed again."));
    RetryButton = new QPushButton(QStringLiteral("&Retry failed"), buttons);
    StopButton = new QPushButton(QStringLiteral("S&top"), buttons);
    StopButton->setToolTip(QStringLiteral("Stops every kit after the command under way."));
    ReportButton = new QPushButton(QStringLiteral("&Save report..."), buttons);
    ReportButton->setToolTip(QStringLiteral("Saves every try since the window opened as CSV."));
    for (QPushButton *button : {FlashAllButton, WatchButton, RetryButton, StopButton, ReportButton})
        row->addWidget(button);
    row->addStretch(1);
    // The count at the top, beside the buttons that change it.
    CountLabel = new QLabel(buttons);
    QFont bold = CountLabel->font();
    bold.setBold(true);
    CountLabel->setFont(bold);
    row->addWidget(CountLabel);
    return buttons;
}

// Needs ColumnCount headers in the order of the column constants, as the header's index is the
// column's number.
void TStationWindow::MakeTable() {
    Kits = new TKitTable(ColumnCount, RowsInSight, this);
    const QStringList headers{QStringLiteral("Kit"),    QStringLiteral("Chip"),
                              QStringLiteral("Stage"),  QStringLiteral("Progress"),
                              QStringLiteral("Result"), QStringLiteral("Time"),
                              QStringLiteral("Tries"),  QStringLiteral("What to do")};
    Kits->setHorizontalHeaderLabels(headers);
    Kits->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Kits->setSelectionBehavior(QAbstractItemView::SelectRows);
    Kits->setSelectionMode(QAbstractItemView::SingleSelection);
    Kits->ShowBars(ProgressColumn);
    Kits->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Each column as wide as the longest words it is known to show; a row's words that are
    // longer widen it as they come.
    for (int column = 0; column < ColumnCount; ++column) {
        // Fit only widens, so a column starts from 0; otherwise the header's default width would
        // remain as the least a narrow column such as the tries could have.
        Kits->setColumnWidth(column, 0);
        Kits->Fit(column, headers[column]);
    }
    Kits->Fit(KitColumn, Text(Label({.Device = "/dev/ttyUSB10", .Socket = "1.4.2"})), true);
    for (const TChipType &chip : ChipTypes)
        Kits->Fit(ChipColumn, Text(chip.Name));
    Kits->Fit(StageColumn, Text(StageWords(TStage::Verifying)) + QStringLiteral(", unplugged"));
    // The longest text of the bar is "100%"; twice that leaves the bar some length beyond its
    // words.
    Kits->Fit(ProgressColumn, QStringLiteral("100% 100%"));
    Kits->Fit(TimeColumn, SecondsText(100));
    for (const TResult &result : LongResults) {
        Kits->Fit(ResultColumn, Text(Briefly(result)));
        Kits->Fit(ToDoColumn, Text(WhatToDo(result)));
    }
}

void TStationWindow::ConnectHandlers() {
    connect(FileButton, &QPushButton::clicked, this, [this] { OpenFile(); });
    connect(LockBox, &QCheckBox::toggled, this, [this] { EnableControls(); });
    connect(FlashAllButton, &QPushButton::clicked, this, [this] { FlashAll(); });
    // The click is handled, not the change of the check mark: EnableControls and Watch set the
    // mark themselves, and a handler of toggled would take that for a press and start or stop a
    // batch.
    connect(WatchButton, &QPushButton::clicked, this, [this](bool on) { Watch(on); });
    connect(RetryButton, &QPushButton::clicked, this, [this] { RetryFailed(); });
    connect(StopButton, &QPushButton::clicked, this,
            [this] { Stop(QStringLiteral("the Stop button")); });
    connect(ReportButton, &QPushButton::clicked, this, [this] { SaveReport(); });
    // This signal also comes from changes made by code, which is why AddRow and ShowRow block the
    // table's signals while they fill items.
    connect(Kits, &QTableWidget::itemChanged, this,
            [this](QTableWidgetItem *item) { Ticked(item); });
    connect(&FClock, &QTimer::timeout, this, [this] { ShowTimes(); });
    connect(&FRedraw, &QTimer::timeout, this, [this] { ShowProgress(); });
    connect(&FLook, &QTimer::timeout, this, [this] { LookAtPorts(); });
}

// The most of the screen the window takes at first: what its screen leaves, at most what a
// class's PC leaves, less the frame.
QSize TStationWindow::Room() const {
    // Each dimension is bounded on its own. A screen that leaves 1920 × 1040 is cut to 1366 × 728,
    // and less the frame gives 1350 × 692; one that leaves 1280 × 680 gives 1264 × 644.
    const QScreen *shown = screen();
    const QSize available = shown ? shown->availableGeometry().size() : ClassScreen;
    return available.boundedTo(ClassScreen) - FrameRoom;
}

// The size and the columns of the last start, or a size for what the window shows.
void TStationWindow::RestoreLayout() {
    const TStationSettings settings;
    // At a first start the value is empty, restoreState refuses it and the fitted widths stay. The
    // columns come before the size, because the window's size hint takes in the table's, which
    // adds up the column widths.
    Kits->horizontalHeader()->restoreState(settings.value(QStringLiteral("columns")).toByteArray());
    const QSize kept = settings.value(QStringLiteral("size")).toSize();
    // A kept size is bounded as well: one saved on a large screen must still fit when the window
    // next opens on a small one.
    resize((kept.isValid() ? kept : sizeHint()).boundedTo(Room()));
}

void TStationWindow::SaveLayout() const {
    TStationSettings settings;
    // A maximized window's size() is the screen's; the normal geometry is what it would return to,
    // and so what the next start should open with.
    settings.setValue(QStringLiteral("size"), isMaximized() ? normalGeometry().size() : size());
    settings.setValue(QStringLiteral("columns"), Kits->horizontalHeader()->saveState());
}

// Where the dialogs open: the last file's folder, or else the user's documents.
QString TStationWindow::Folder() {
    const QString last = TStationSettings().value(QStringLiteral("folder")).toString();
    // The folder may have gone since it was kept, for instance with a removable drive, so it is
    // checked before it is used.
    if (!last.isEmpty() && QFileInfo(last).isDir())
        return last;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return documents.isEmpty() ? QDir::homePath() : documents;
}

// The job read here is dropped: reading only proves that the file can be used and shows it, and
// Start reads it again. After a failure the name, the label and the hash of the file loaded before
// all stay as they were.
bool TStationWindow::LoadFile(const QString &fileName) {
    if (!Read(fileName))
        return false;
    FFileName = fileName;
    TStationSettings().setValue(QStringLiteral("folder"), QFileInfo(fileName).absolutePath());
    EnableControls();
    return true;
}

// Goes to "asked" first, so no chip, or one whose name is not in ChipTypes, leaves the box there.
void TStationWindow::SetChip(const std::optional<TChipType> &chip) {
    ChipBox->setCurrentIndex(0);
    for (size_t i = 0; i < ChipTypes.size(); ++i)
        if (chip && chip->Name == ChipTypes[i].Name)
            ChipBox->setCurrentIndex(int(i) + 1);
}

void TStationWindow::SetRetries(int retries) {
    TriesBox->setValue(retries);
}

// Gives a job or nothing; in the second case the user has already been told why, so callers just
// return. A success also renews the label and FSha256 through ShowFile, which Start needs before
// it opens the report.
std::optional<TJob> TStationWindow::Read(const QString &fileName) {
    TJob job;
    if (ChipBox->currentIndex() > 0)
        job.Chip.Given = ChipTypes[size_t(ChipBox->currentIndex()) - 1];
    QString reason;
    const std::optional<TBytes> bytes = ReadFileBytes(fileName, reason);
    if (!bytes) {
        Refused(Text(FileRefusal(
            TFileRefused{{.Problem = THexProblem::Unreadable, .Reason = reason.toStdString()}},
            fileName.toStdString())));
        return std::nullopt;
    }
    THexLoad load;
    if (const std::optional<TFileRefusal> refusal = LoadJob(*bytes, job, load)) {
        Refused(Text(FileRefusal(*refusal, fileName.toStdString())));
        return std::nullopt;
    }
    // The hash is taken of the very bytes the job was made from, not of a second read, so the two
    // cannot differ if the file changes on disk meanwhile.
    ShowFile(fileName, load, job, Sha256Hex(*bytes));
    return job;
}

// "blink.hex: 1 234 bytes in 20 pages of 64 bytes, SHA-256 3f2a…"
void TStationWindow::ShowFile(const QString &fileName, const THexLoad &load, const TJob &job,
                              const QString &sha256) {
    // Kept for the report: Keep and Tried write it beside the file's name.
    FSha256 = sha256;
    const uint16_t pageSize = job.Firmware.FPageSize;
    const QString &sha = sha256;
    // The name is escaped because the bold tag makes the label rich text, where a "<" or "&" in a
    // file name would be read as markup. The label shows the first 16 characters of the hash, the
    // tool tip all of it.
    FileLabel->setText(QStringLiteral("<b>%1</b>: %2 bytes in %3 pages of %4 bytes, SHA-256 %5…")
                           .arg(QFileInfo(fileName).fileName().toHtmlEscaped(),
                                QLocale().toString(qulonglong(load.DataBytes)))
                           .arg(load.DataPages(pageSize))
                           .arg(pageSize)
                           .arg(sha.left(16)));
    FileLabel->setToolTip(QStringLiteral("%1\nSHA-256 %2").arg(fileName, sha));
}

void TStationWindow::OpenFile() {
    OpenDialog->setDirectory(Folder());
    if (OpenDialog->exec() == QDialog::Accepted)
        LoadFile(OpenDialog->selectedFiles().value(0));
}

// The kits ticked, each port's last.
void TStationWindow::FlashAll() {
    // The last look may be up to a second old, so presence is renewed before the kits are chosen.
    LookAtPorts();
    QList<TPortInfo> kits;
    for (size_t i = 0; i < FRows.size(); ++i)
        if (const TRow &row = FRows[i]; row.Ticked && (row.Present || row.Given) && Latest(i))
            kits << row.Kit;
    if (kits.isEmpty()) {
        statusBar()->showMessage(FRows.empty()
                                     ? QStringLiteral("No kit is plugged in: plug one in, or use "
                                                      "\"Flash each kit that is plugged in\".")
                                     : QStringLiteral("No kit is ticked: tick the kits to flash."));
        return;
    }
    Start(kits, false);
}

// The button has already changed its check mark when this runs. Switching off asks the batch to
// stop and returns at once; the kits under way end later, through Finished.
void TStationWindow::Watch(bool on) {
    if (!on)
        return Stop(QStringLiteral("the watch's end"));
    if (!Start({}, true))
        WatchButton->setChecked(false);
}

// Takes the failed kits still present, whether ticked or not.
void TStationWindow::RetryFailed() {
    QList<TPortInfo> kits;
    for (const TRow &row : FRows)
        if (row.State == TState::Failed && row.Present)
            kits << row.Kit;
    // Joined reads this flag to add a retry's tries to the earlier ones. It is up only during
    // Start, so it reaches the kits that join within the batch's Add.
    FRetrying = true;
    Start(kits, false);
    FRetrying = false;
}

// A batch of the file as it is now, on the kits given, or on each adapter as it is plugged in.
bool TStationWindow::Start(const QList<TPortInfo> &kits, bool watch) {
    // A file rebuilt since it was opened is flashed in its new form, with its new hash in the
    // report. If it cannot be read, the return comes before anything changes: the timer, the old
    // batch and the rows stay as they are.
    const std::optional<TJob> job = Read(FFileName);
    if (!job)
        return false;
    statusBar()->clearMessage();
    FLook.stop();
    // After Read, since the report is opened with the hash that Read has just set.
    Keep();
    // The batch before this one lives until here; it is not destroyed in Finished, which it calls
    // itself.
    FBatch = std::make_unique<TBatch>(*job, *this);
    FBatch->Retries = TriesBox->value();
    // The indexes belong to the old batch's kit numbers. They must be gone before Watch or Add can
    // bring the first Joined of the new batch.
    FRowOfKit.clear();
    FStoppedBy.clear();
    // Set before any kit is added, so that a callback during Add already finds the window running:
    // LookAtPorts then leaves the rows alone.
    FRunning = true;
    FWatching = watch;
    EnableControls();
    FClock.start();
    if (watch)
        FBatch->Watch(FNames);
    for (const TPortInfo &kit : kits)
        FBatch->Add(kit);
    return true;
}

// The batch's tries go into the day's lesson report as they end.
void TStationWindow::Keep() {
    // Open returns an empty text when it succeeds. A report that cannot be opened does not hold up
    // the batch: FKept stays null, Tried skips it, and the tries are still gathered in FTries for
    // SaveReport.
    const QString report = KeptReport();
    const QString shown = QDir::toNativeSeparators(report);
    QDir().mkpath(QFileInfo(report).absolutePath());
    FKept = std::make_unique<TReportFile>(report, FFileName, FSha256);
    if (const QString problem = FKept->Open(); !problem.isEmpty()) {
        FKept.reset();
        Diagnostic(QStringLiteral("cannot keep the tries in %1: %2").arg(shown, problem));
        KeptLabel->setText(QStringLiteral("Tries not kept: cannot write %1").arg(shown));
        return;
    }
    KeptLabel->setText(QStringLiteral("Each try is kept in %1").arg(shown));
}

void TStationWindow::Stop(const QString &by) {
    // Both are asked, because a finished batch stays in FBatch until the next Start. A stop
    // signal, a press or the watch's end with nothing running does nothing.
    if (!FBatch || !FRunning)
        return;
    // Set, like the message below, before the batch is told: Tried and Finished put this name into
    // their diagnostics, and if Finished came from within the call, its own message must be the
    // last one shown.
    FStoppedBy = by;
    StopButton->setEnabled(false);
    statusBar()->showMessage(QStringLiteral("Stopping every kit after the command under way..."));
    FBatch->Stop();
}

void TStationWindow::SaveReport() {
    ReportDialog->setDirectory(Folder());
    ReportDialog->selectFile(LessonName());
    if (ReportDialog->exec() != QDialog::Accepted)
        return;
    QSaveFile file(ReportDialog->selectedFiles().value(0));
    std::string text = ReportHeader();
    // Each record brings its own file and hash, since batches of different files may share one
    // report.
    for (const TRecord &record : FTries)
        text += ReportRow(record.Try, record.File.toStdString(), record.Sha256.toStdString(),
                          ModeText(record.Try.State), Briefly(record.Try.Result));
    // QSaveFile writes beside the target and replaces it in commit, so a failure to open, a short
    // write or a failed commit leaves an earlier report of that name as it was.
    if (file.open(QIODevice::WriteOnly) &&
        file.write(text.data(), qint64(text.size())) == qint64(text.size()) && file.commit()) {
        statusBar()->showMessage(QStringLiteral("Report saved: %1 tries in %2")
                                     .arg(FTries.size())
                                     .arg(QDir::toNativeSeparators(file.fileName())));
        return;
    }
    Refused(QStringLiteral("Cannot save the report in %1: %2")
                .arg(QDir::toNativeSeparators(file.fileName()), file.errorString()));
}

void TStationWindow::Refused(const QString &text) {
    QMessageBox box(QMessageBox::Warning, Title, text, QMessageBox::Ok, this);
    box.exec();
}

// What the try came to in full, as the command line says it.
QString TStationWindow::Why(const TTry &attempt) const {
    // The chip is read from the box as it stands now; EnableControls keeps the box disabled while
    // a batch runs, so it still shows the choice the batch started with.
    std::optional<TChipType> chip;
    if (ChipBox->currentIndex() > 0)
        chip = ChipTypes[size_t(ChipBox->currentIndex()) - 1];
    QStringList lines;
    for (const std::string &line :
         KitReasons(attempt.Result, {.File = QFileInfo(FFileName).fileName().toStdString(),
                                    .Device = attempt.Kit.Device,
                                    .Chip = chip}))
        lines << Text(line);
    return lines.join(u'\n');
}

// "ttyUSB0: stopped by the window's close at "Programing Memory...59%" after 3.2 s; the port is
// released; the chip is erased and only partly written: flash it again", as the command line
// says it of a run stopped by a signal.
void TStationWindow::SayWhatStopLeft(const TRow &row, const TTry &attempt) const {
    Diagnostic(QStringLiteral("%1: %2").arg(
        Text(Label(KitName(row.Kit, row.Number))),
        Text(StopLine(FStoppedBy.toStdString(), LineOf(attempt.State),
                      QString::number(attempt.Seconds, 'f', 1).toStdString(), attempt.Result.Stage,
                      WhatToDo(attempt.Result)))));
}

// Whether no later row stands for the kit on the row's port.
bool TStationWindow::Latest(size_t row) const {
    // With rows for ttyUSB0, ttyUSB1 and ttyUSB0 again, row 0 is not the latest, rows 1 and 2 are.
    // The older row is a record of a kit that was there before: it has no tick box and is not
    // flashed by FlashAll.
    return std::none_of(FRows.begin() + ptrdiff_t(row) + 1, FRows.end(), [&](const TRow &later) {
        return later.Kit.Device == FRows[row].Kit.Device;
    });
}

// Whether a row stands for the port: one listed before, or a kit given under another of its names.
bool TStationWindow::Listed(const TPortInfo &port) const {
    // Without the second test a kit given by another name of its port would be listed twice, once
    // under each name.
    return std::any_of(FRows.begin(), FRows.end(), [&](const TRow &row) {
        return row.Kit.Device == port.Device ||
               (row.Given && TPortNames::SameDevice(row.Kit.Device, port.Device));
    });
}

// While no batch runs: a row for each port that came (an adapter ticked unless kits were given,
// any other port offered), none for a port that went untried; the kits given keep theirs.
void TStationWindow::LookAtPorts() {
    // During a batch its own callbacks tell of arrivals and of kits unplugged.
    if (FRunning)
        return;
    QList<TPortInfo> present = FNames.Devices();
    // Ports that have no identity are left out before the comparison, so they neither get a row
    // nor keep one.
    present.removeIf([](const TPortInfo &port) { return port.Identity.isEmpty(); });
    bool changed = false;
    // Runs from the end, as Forget erases the row at i and moves the later ones down: the rows
    // still to be visited keep their indexes. The reference to the row is not used after Forget.
    for (size_t i = FRows.size(); i-- > 0;) {
        TRow &row = FRows[i];
        if (row.Given || !Latest(i))
            continue;
        const bool there = std::any_of(present.begin(), present.end(), [&](const TPortInfo &port) {
            return port.Device == row.Kit.Device;
        });
        // A port that goes before any try leaves no trace. One that was tried keeps its row and
        // result, marked as unplugged, and is marked present again if the port returns.
        if (!there && Untried(row)) {
            Forget(i);
            changed = true;
        } else if (row.Present != there) {
            row.Present = there;
            ShowRow(i);
            changed = true;
        }
    }
    for (const TPortInfo &port : present)
        if (!Listed(port)) {
            AddRow(port, 1, port.Adapter && FGiven.isEmpty());
            changed = true;
        }
    if (changed) {
        ShowCounts();
        EnableControls();
    }
}

void TStationWindow::Forget(size_t row) {
    // The table's rows are only places, so the last one is removed whichever row is forgotten.
    // FRows is now shorter than FOrder, so Arrange cannot take the order as unchanged: it
    // renumbers both maps and fills every remaining place anew.
    FRows.erase(FRows.begin() + ptrdiff_t(row));
    Kits->removeRow(Kits->rowCount() - 1);
    Arrange();
}

// Returns the index in FRows, not the place in the table. FRows and the table grow together, one
// place for each row.
int TStationWindow::AddRow(const TPortInfo &kit, int number, bool ticked) {
    TRow &added = FRows.emplace_back();
    added.Kit = kit;
    added.Number = number;
    added.Ticked = ticked;
    const int place = Kits->rowCount();
    {
        const QSignalBlocker quiet(Kits); // only a hand's tick is one
        Kits->insertRow(place);
        // Every cell needs its item before Arrange, which ends in ShowRow, where the items are
        // used without a test for null.
        for (int column = 0; column < ColumnCount; ++column)
            Kits->setItem(place, column, new QTableWidgetItem);
    }
    Arrange();
    return int(FRows.size()) - 1;
}

// A kit's row: its port's last row while that kit is the one there still (given, or flashed
// before and not seen unplugged since); a new row for a kit plugged in anew.
int TStationWindow::RowFor(const TArrival &arrival) {
    // Searches from the newest row, and the first on the port decides. If ttyUSB0 has a tried row
    // of number 1 and a kit is plugged in there, a row of number 2 is added; if the row is present
    // and untried, the arrival takes it over.
    for (size_t i = FRows.size(); i-- > 0;) {
        const TRow &row = FRows[i];
        if (row.Kit.Device != arrival.Port.Device)
            continue;
        return row.Present && (!arrival.PluggedIn || Untried(row))
                   ? int(i)
                   : AddRow(arrival.Port, row.Number + 1, true);
    }
    return AddRow(arrival.Port, 1, true);
}

// Valid once Joined has been called for the kit. The way goes through an index, so it holds when
// rows are added and FRows moves its contents.
TStationWindow::TRow &TStationWindow::RowOfKit(int kit) {
    return FRows[size_t(FRowOfKit[size_t(kit)])];
}

// The row starts afresh: present, waiting, no result; a retry's tries add to the row's.
void TStationWindow::Joined(int kit, const TArrival &arrival) {
    // Made long enough for this number and never shorter, whatever the order in which kits join.
    FRowOfKit.resize(std::max(FRowOfKit.size(), size_t(kit) + 1));
    // Comes before the reference to the entry is taken, because RowFor may add a row.
    const int row = RowFor(arrival);
    FRowOfKit[size_t(kit)] = row;
    TRow &entry = FRows[size_t(row)];
    const int earlier = FRetrying ? entry.Tries : 0;
    // What is not copied below goes back to its default: the state, the result, the advice, the
    // times and the run's progress.
    TRow fresh;
    fresh.Kit = arrival.Port;
    fresh.Number = entry.Number;
    fresh.Ticked = entry.Ticked;
    fresh.Given = entry.Given;
    fresh.Tries = fresh.Earlier = earlier;
    entry = std::move(fresh);
    // A failed kit that starts again leaves the group at the top. Arrange returns without drawing
    // when the order is unchanged, so the row is shown separately.
    Arrange();
    ShowRow(size_t(row));
    ShowCounts();
}

void TStationWindow::Progressed(int kit, const TKitState &state) {
    TRow &entry = RowOfKit(kit);
    // The first progress turns a waiting row into a running one and starts its time. Later calls
    // skip this, so the counts are not worked out anew at each step.
    if (entry.State != TState::Running) {
        entry.State = TState::Running;
        entry.Clock.start();
        ShowCounts();
    }
    entry.Run = state;
    FDirty.insert(FRowOfKit[size_t(kit)]);
    // A timer already running is left alone: starting it again would put the redraw off at each
    // report, and steady progress would never be drawn.
    if (!FRedraw.isActive())
        FRedraw.start();
}

void TStationWindow::Tried(int kit, const TTry &attempt, bool again) {
    TRow &entry = RowOfKit(kit);
    // The batch numbers its tries from the kit's joining. With 2 tries before a retry, Earlier is
    // 2 and the retry's try number 1 becomes 3.
    entry.Tries = entry.Earlier + attempt.Number;
    entry.Seconds = attempt.Seconds;
    entry.Result = Text(Briefly(attempt.Result));
    entry.Why = Why(attempt);
    entry.Run = attempt.State;
    // A failure that the batch will try again leaves the row running, and so below the failures
    // and without advice; it turns to failed with the last try.
    entry.State = attempt.Result ? TState::Done : again ? TState::Running : TState::Failed;
    entry.ToDo = entry.State == TState::Failed ? Text(WhatToDo(attempt.Result)) : QString();
    // The next try, if there is one, is timed from here, not from the kit's first progress.
    entry.Clock.start();
    // The copy carries the row's own numbers, so the reports count tries and arrivals as the table
    // shows them.
    TTry recorded = attempt;
    recorded.Number = entry.Tries;
    recorded.Kit.Arrival = entry.Number;
    // The file and hash are stored with the try, as a later batch may use others.
    FTries.push_back({recorded, FFileName, FSha256});
    if (FKept)
        FKept->Add(recorded);
    if (attempt.Result.Is<TStopped>())
        SayWhatStopLeft(entry, attempt);
    Arrange();
    ShowRow(size_t(FRowOfKit[size_t(kit)]));
    ShowCounts();
    EnableControls();
}

// The state and the result stay, as they tell of the try. Being absent makes RowFor add a new row
// when a kit next joins on this port.
void TStationWindow::Unplugged(int kit) {
    RowOfKit(kit).Present = false;
    ShowRow(size_t(FRowOfKit[size_t(kit)]));
}

void TStationWindow::Finished() {
    // Cleared first: LookAtPorts returns at once while it is set, and EnableControls would leave
    // the choices fixed.
    FRunning = false;
    FWatching = false;
    FClock.stop();
    FKept.reset();
    // Rows still waiting are kits that joined but made no progress and no try. They get a word for
    // it in the result column and stay waiting; after a stop the diagnostics name them too.
    for (const int row : FRowOfKit)
        if (TRow &entry = FRows[size_t(row)]; entry.State == TState::Waiting) {
            entry.Result = QStringLiteral("not flashed");
            if (FBatch->Stopped())
                Diagnostic(
                    QStringLiteral("%1: %2").arg(Text(Label(KitName(entry.Kit, entry.Number))),
                                                 Text(StoppedBeforeRun(FStoppedBy.toStdString()))));
            FDirty.insert(row);
        }
    // Draws the rows marked just now, and progress not yet drawn, without waiting for FRedraw.
    ShowProgress();
    statusBar()->showMessage(FBatch->Stopped() ? QStringLiteral("Stopped.")
                                               : QStringLiteral("Every kit's runs are over."));
    LookAtPorts();
    FLook.start();
    ShowCounts();
    EnableControls();
    // Not from within the batch's call: the close may come back here.
    if (FClosing)
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

// "3 kits under way will be left partly written", and where their tries are.
QString TStationWindow::CloseQuestion() const {
    const auto running = std::count_if(
        FRows.begin(), FRows.end(), [](const TRow &row) { return row.State == TState::Running; });
    return QStringLiteral("%1 under way will be left partly written, to be flashed again; every "
                          "try so far is kept in %2.\n\nStop every kit after the command under "
                          "way, and close?")
        .arg(running == 1 ? QStringLiteral("The kit") : QStringLiteral("The %1 kits").arg(running),
             QDir::toNativeSeparators(KeptReport()));
}

// A close during a batch asks once; yes stops every kit, and the window closes when they have.
void TStationWindow::closeEvent(QCloseEvent *event) {
    if (!FRunning) {
        SaveLayout();
        return event->accept();
    }
    // Refused before the question, whose event loop lets the batch's callbacks run while it is
    // open; a later accept overrides this.
    event->ignore();
    // A close is already under way, so another press asks nothing: Finished will close the window.
    if (FClosing)
        return;
    const auto answer = QMessageBox::question(this, Title, CloseQuestion(),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    if (!FRunning) { // the batch ended while the question was up
        SaveLayout();
        return event->accept();
    }
    // Set before Stop, so that the batch's end finds it however soon it comes.
    FClosing = true;
    Stop(QStringLiteral("the window's close"));
}

// Failures first, the others in the order they came; the selection stays with its kit.
void TStationWindow::Arrange() {
    // FOrder gives the row at a place, FPlace the place of a row. With rows 0 done, 1 failed, 2
    // waiting and 3 failed, FOrder becomes 1, 3, 0, 2 and FPlace 2, 0, 3, 1.
    std::vector<size_t> order(FRows.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_partition(order.begin(), order.end(),
                          [this](size_t row) { return FRows[row].State == TState::Failed; });
    // The lengths are compared too, so an added or removed row always gets past this.
    if (order == FOrder)
        return;
    const int current = Kits->currentRow();
    // The current place is translated to its row by the old order, before that is replaced;
    // FRows.size() stands for no row.
    const size_t selected =
        current >= 0 && size_t(current) < FOrder.size() ? FOrder[size_t(current)] : FRows.size();
    FOrder = std::move(order);
    FPlace.assign(FRows.size(), 0);
    for (size_t place = 0; place < FOrder.size(); ++place)
        FPlace[FOrder[place]] = int(place);
    // No items move in the table: each place is filled again with the row that now belongs there.
    ShowRows();
    if (current >= 0 && selected < FRows.size())
        Kits->selectRow(FPlace[selected]);
}

bool TStationWindow::TicksFixed() const {
    return FRunning || LockBox->isChecked();
}

// A tick given or taken by hand.
void TStationWindow::Ticked(QTableWidgetItem *item) {
    if (item->column() != KitColumn)
        return;
    // The item knows its place, and FOrder the row that stands there.
    const size_t row = FOrder[size_t(item->row())];
    TRow &entry = FRows[row];
    const bool ticked = item->checkState() == Qt::Checked;
    // The signal comes for a change of any of the item's data; without a change of the tick there
    // is nothing to do.
    if (ticked == entry.Ticked)
        return;
    entry.Ticked = ticked;
    ShowRow(row);
    ShowCounts();
}

// A row's stage in words and its colour (none while it waits).
std::pair<QString, QColor> TStationWindow::Looks(const TRow &entry) {
    QString stage;
    QColor colour;
    switch (entry.State) {
    case TState::Waiting:
        stage = entry.Ticked ? QStringLiteral("waiting") : QStringLiteral("not ticked");
        break;
    case TState::Running:
        stage = Text(StageWords(entry.Run.Progress.Stage));
        // Before the first stage there are no words for it, yet the kit is already running.
        if (stage.isEmpty())
            stage = QStringLiteral("starting");
        colour = QColor(0xff, 0xf3, 0xb0);
        break;
    case TState::Done:
        stage = QStringLiteral("done");
        colour = QColor(0xc8, 0xf0, 0xc8);
        break;
    case TState::Failed:
        stage = QStringLiteral("failed");
        colour = QColor(0xf6, 0xc6, 0xc6);
        break;
    }
    if (!entry.Present) {
        stage += QStringLiteral(", unplugged");
        // Done and failed keep their colours, as the result still counts after the kit has gone;
        // waiting and running rows turn grey.
        if (entry.State != TState::Done && entry.State != TState::Failed)
            colour = QColor(0xdd, 0xdd, 0xdd);
    }
    return {stage, colour};
}

void TStationWindow::ShowRow(size_t row) {
    const TRow &entry = FRows[row];
    const TKitState &run = entry.Run;
    const auto [stage, colour] = Looks(entry);
    // The chip is named once it is identified and the kit has been heard; until then the cell is
    // empty.
    const QString chip = run.Identified && run.Heard ? Text(run.Identified->Chip.Name) : QString();
    // A running row shows the whole seconds of its clock, 3 s for 3900 ms; otherwise the last
    // try's time to a tenth. Negative seconds mean that there is none.
    const QString time = entry.State == TState::Running && entry.Clock.isValid()
                             ? QStringLiteral("%1 s").arg(entry.Clock.elapsed() / 1000)
                         : entry.Seconds >= 0 ? SecondsText(entry.Seconds)
                                              : QString();
    const int percent = entry.State == TState::Done ? 100 : RunPercent(run);
    const QStringList texts{Text(Label(KitName(entry.Kit, entry.Number))),
                            chip,
                            stage,
                            QStringLiteral("%1%").arg(percent),
                            entry.Result,
                            time,
                            entry.Tries > 0 ? QString::number(entry.Tries) : QString(),
                            entry.ToDo};
    const QSignalBlocker quiet(Kits); // only a hand's tick is one
    const int place = FPlace[row];
    // A port has one tick box, on its latest row; earlier rows show none.
    const bool tick = Latest(row);
    for (int column = 0; column < ColumnCount; ++column) {
        QTableWidgetItem *item = Kits->item(place, column);
        // The text is measured only when it changes, which spares the running rows most of the
        // work at each redraw.
        if (item->text() != texts[column]) {
            item->setText(texts[column]);
            Kits->Fit(column, texts[column], tick && column == KitColumn);
        }
        item->setData(Qt::UserRole, percent);
        item->setData(Qt::BackgroundRole, colour.isValid() ? QBrush(colour) : QBrush());
        // The row colours are light, so the text on them is set to black: a dark theme's light
        // text could not be read there. Rows without a colour keep the theme's own.
        item->setData(Qt::ForegroundRole, colour.isValid() ? QBrush(Qt::black) : QBrush());
    }
    QTableWidgetItem *kitItem = Kits->item(place, KitColumn);
    const Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // When the ticks are fixed the box still shows its mark, from the check state below, but
    // cannot be clicked. An empty check state removes the box.
    kitItem->setFlags(tick && !FFixed ? flags | Qt::ItemIsUserCheckable : flags);
    kitItem->setData(Qt::CheckStateRole,
                     tick ? QVariant(entry.Ticked ? Qt::Checked : Qt::Unchecked) : QVariant());
    kitItem->setToolTip(
        entry.Kit.Description.isEmpty()
            ? entry.Kit.Device
            : QStringLiteral("%1: %2").arg(entry.Kit.Device, entry.Kit.Description));
    for (const int column : {ResultColumn, ToDoColumn})
        Kits->item(place, column)->setToolTip(entry.Why);
}

void TStationWindow::ShowRows() {
    for (size_t row = 0; row < FRows.size(); ++row)
        ShowRow(row);
}

void TStationWindow::ShowTimes() {
    // Between progress reports only the seconds change, and only in running rows.
    for (size_t row = 0; row < FRows.size(); ++row)
        if (FRows[row].State == TState::Running)
            ShowRow(row);
}

void TStationWindow::ShowProgress() {
    // The set is emptied as it is taken, so progress that comes later is gathered for the next
    // redraw.
    for (const int row : std::exchange(FDirty, {}))
        ShowRow(size_t(row));
}

// "30 kits: 27 done, 2 failed, 1 running", then the ports offered and not ticked.
void TStationWindow::ShowCounts() {
    int counts[4] = {};
    int offered = 0;
    // A port neither ticked nor tried is only on offer. A kit that was tried counts by its state
    // even when its tick is taken away.
    for (const TRow &row : FRows)
        ++(!row.Ticked && Untried(row) ? offered : counts[int(row.State)]);
    const int kits = int(FRows.size()) - offered;
    QStringList parts;
    for (const TState state : {TState::Done, TState::Failed, TState::Running, TState::Waiting}) {
        // Indexed by the value of TState, like the counts, so both depend on the order of its
        // values; the loop above sets the order shown. Two done, one failed and two offered give
        // "3 kits: 2 done, 1 failed; 2 ports more not ticked".
        static const char *const names[4] = {"waiting", "running", "done", "failed"};
        if (const int count = counts[int(state)]; count > 0)
            parts << QStringLiteral("%1 %2").arg(count).arg(QLatin1String(names[int(state)]));
    }
    const QString ports = QString::number(offered) + (offered == 1 ? " port" : " ports");
    if (kits == 0) {
        CountLabel->setText(offered == 0 ? QStringLiteral("No kits yet.")
                                         : QStringLiteral("%1, none ticked").arg(ports));
        return;
    }
    const QString text = QStringLiteral("%1 kit%2: %3")
                             .arg(kits)
                             .arg(kits == 1 ? "" : "s")
                             .arg(parts.join(QStringLiteral(", ")));
    CountLabel->setText(offered == 0 ? text
                                     : QStringLiteral("%1; %2 more not ticked").arg(text, ports));
}

// While a batch runs the file, the ticks and the choices are fixed; the lock keeps them so
// between batches.
void TStationWindow::EnableControls() {
    // The lock holds the settings, not the work: the flash, watch and retry buttons do not look at
    // it.
    const bool fixed = TicksFixed();
    const bool loaded = !FFileName.isEmpty();
    FileButton->setEnabled(!fixed);
    ChipBox->setEnabled(!fixed);
    TriesBox->setEnabled(!fixed);
    FlashAllButton->setEnabled(loaded && !FRunning);
    // During a watch the button stays enabled, since pressing it again is what ends the watch;
    // during any other batch it is disabled.
    WatchButton->setEnabled(loaded && (!FRunning || FWatching));
    // Also releases the button when a watch ends by other means, such as the Stop button.
    WatchButton->setChecked(FWatching);
    const bool failed = std::any_of(FRows.begin(), FRows.end(), [](const TRow &row) {
        return row.State == TState::Failed && row.Present;
    });
    RetryButton->setEnabled(failed && !FRunning);
    StopButton->setEnabled(FRunning);
    ReportButton->setEnabled(!FTries.empty());
    // ShowRow reads FFixed to decide whether a tick box can be clicked, so the new value is stored
    // before the rows are drawn, and they are drawn only when it has changed.
    if (std::exchange(FFixed, fixed) != fixed)
        ShowRows();
}
