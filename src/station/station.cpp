#include "station/station.h"

#include "platform/diagnostics.h"
#include "platform/files.h"
#include "platform/fonts.h"
#include "platform/stopsignals.h"
#include "wording/filewords.h"
#include "wording/kitwords.h"
#include "wording/text.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

const QString Title = QStringLiteral("vostel kit station");

// The row's progress as a bar: its percentage under Qt::UserRole, drawn over the row's colour.
class TProgressDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override {
        QStyleOptionViewItem cell = option;
        initStyleOption(&cell, index);
        QStyle *style = option.widget ? option.widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &cell, painter, option.widget);
        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(3, 3, -3, -3);
        bar.state = option.state | QStyle::State_Horizontal;
        bar.palette = option.palette;
        bar.fontMetrics = option.fontMetrics;
        bar.minimum = 0;
        bar.maximum = 100;
        bar.progress = index.data(Qt::UserRole).toInt();
        bar.text = QStringLiteral("%1%").arg(bar.progress);
        bar.textVisible = true;
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
    }
};

QString SecondsText(double seconds) {
    return QStringLiteral("%1 s").arg(seconds, 0, 'f', 1);
}

} // namespace

TStationWindow::TStationWindow(const TPortNames &names, const QList<TPortInfo> &kits,
                               QWidget *parent)
    : QMainWindow(parent), FNames(names), FGiven(kits) {
    // The window's fallback for the dialog faces that Wine lacks: never a serif face.
    UseFontSubstitutes();
    setWindowTitle(Title);
    setWindowIcon(QIcon(QStringLiteral(":/hicolor/48x48/apps/bellorin.png")));
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->addWidget(MakeSettings());
    layout->addWidget(MakeButtons());
    MakeTable();
    layout->addWidget(Kits, 1);
    CountLabel = new QLabel(central);
    layout->addWidget(CountLabel);
    setCentralWidget(central);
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
        {OpenDialog, "OpenDialog"},
        {ReportDialog, "ReportDialog"}};
    for (const auto &[part, name] : parts)
        part->setObjectName(QLatin1String(name));
    for (const TPortInfo &kit : FGiven)
        AddRow(kit, 1);
    FClock.setInterval(1000);
    FRedraw.setInterval(100);
    FRedraw.setSingleShot(true);
    ConnectHandlers();
    // Ctrl+C, SIGTERM or SIGHUP: every kit stops after the command under way, then the window
    // closes.
    WhenStopSignal(this, [this] {
        FClosing = true;
        if (FRunning)
            Stop();
        else
            close();
    });
    ShowCounts();
    EnableControls();
    resize(880, 460);
}

// The channels' threads end before the window goes.
TStationWindow::~TStationWindow() = default;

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
    FlashAllButton->setToolTip(FGiven.isEmpty()
                                   ? QStringLiteral("Flashes every kit plugged in now, at once.")
                                   : QStringLiteral("Flashes the kits listed, at once."));
    WatchButton = new QPushButton(QStringLiteral("Flash each kit that is &plugged in"), buttons);
    WatchButton->setCheckable(true);
    WatchButton->setToolTip(QStringLiteral("Flashes the kits plugged in now, then each one as "
                                           "it is plugged in, until pressed again."));
    RetryButton = new QPushButton(QStringLiteral("&Retry failed"), buttons);
    StopButton = new QPushButton(QStringLiteral("S&top"), buttons);
    StopButton->setToolTip(QStringLiteral("Stops every kit after the command under way."));
    ReportButton = new QPushButton(QStringLiteral("&Save report..."), buttons);
    ReportButton->setToolTip(QStringLiteral("Saves every try since the window opened as CSV."));
    for (QPushButton *button : {FlashAllButton, WatchButton, RetryButton, StopButton, ReportButton})
        row->addWidget(button);
    row->addStretch(1);
    return buttons;
}

void TStationWindow::MakeTable() {
    Kits = new QTableWidget(0, ColumnCount, this);
    Kits->setHorizontalHeaderLabels({QStringLiteral("Kit"), QStringLiteral("Chip"),
                                     QStringLiteral("Stage"), QStringLiteral("Progress"),
                                     QStringLiteral("Result"), QStringLiteral("Time"),
                                     QStringLiteral("Tries")});
    Kits->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Kits->setSelectionBehavior(QAbstractItemView::SelectRows);
    Kits->setSelectionMode(QAbstractItemView::SingleSelection);
    Kits->setItemDelegateForColumn(ProgressColumn, new TProgressDelegate(Kits));
    Kits->verticalHeader()->hide();
    // Widths for the longest texts, set once: a width fitted to the contents at each change
    // would measure every row at every change.
    QHeaderView *header = Kits->horizontalHeader();
    const QFontMetrics metrics = Kits->fontMetrics();
    const auto fit = [&](int column, const char *text) {
        header->resizeSection(column, metrics.horizontalAdvance(QLatin1String(text)) + 24);
    };
    fit(KitColumn, "ttyUSB10 (socket 1.4.2, A10K4XYZ)");
    fit(ChipColumn, "Mega32");
    fit(StageColumn, "Programing Memory...100%");
    fit(ProgressColumn, "100% 100% 100% 100%");
    fit(TimeColumn, "100.0 s");
    fit(TriesColumn, "Tries");
    header->setSectionResizeMode(ResultColumn, QHeaderView::Stretch);
}

void TStationWindow::ConnectHandlers() {
    connect(FileButton, &QPushButton::clicked, this, [this] {
        if (OpenDialog->exec() == QDialog::Accepted)
            LoadFile(OpenDialog->selectedFiles().value(0));
    });
    connect(LockBox, &QCheckBox::toggled, this, [this] { EnableControls(); });
    connect(FlashAllButton, &QPushButton::clicked, this, [this] { FlashAll(); });
    connect(WatchButton, &QPushButton::clicked, this, [this](bool on) { Watch(on); });
    connect(RetryButton, &QPushButton::clicked, this, [this] { RetryFailed(); });
    connect(StopButton, &QPushButton::clicked, this, [this] { Stop(); });
    connect(ReportButton, &QPushButton::clicked, this, [this] { SaveReport(); });
    connect(&FClock, &QTimer::timeout, this, [this] { ShowTimes(); });
    connect(&FRedraw, &QTimer::timeout, this, [this] { ShowProgress(); });
}

bool TStationWindow::LoadFile(const QString &fileName) {
    if (!Read(fileName))
        return false;
    FFileName = fileName;
    EnableControls();
    return true;
}

void TStationWindow::SetChip(const std::optional<TChipType> &chip) {
    ChipBox->setCurrentIndex(0);
    for (size_t i = 0; i < ChipTypes.size(); ++i)
        if (chip && chip->Name == ChipTypes[i].Name)
            ChipBox->setCurrentIndex(int(i) + 1);
}

void TStationWindow::SetRetries(int retries) {
    TriesBox->setValue(retries);
}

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
    ShowFile(fileName, load, job, Sha256Hex(*bytes));
    return job;
}

// "blink.hex: 1 234 bytes in 20 pages of 64 bytes, SHA-256 3f2a…"
void TStationWindow::ShowFile(const QString &fileName, const THexLoad &load, const TJob &job,
                              const QString &sha256) {
    FSha256 = sha256;
    const uint16_t pageSize = job.Firmware.FPageSize;
    const QString &sha = sha256;
    FileLabel->setText(QStringLiteral("<b>%1</b>: %2 bytes in %3 pages of %4 bytes, SHA-256 %5…")
                           .arg(QFileInfo(fileName).fileName().toHtmlEscaped(),
                                QLocale().toString(qulonglong(load.DataBytes)))
                           .arg(load.DataPages(pageSize))
                           .arg(pageSize)
                           .arg(sha.left(16)));
    FileLabel->setToolTip(QStringLiteral("%1\nSHA-256 %2").arg(fileName, sha));
}

void TStationWindow::FlashAll() {
    const QList<TPortInfo> kits = FGiven.isEmpty() ? FNames.Adapters() : FGiven;
    if (kits.isEmpty()) {
        statusBar()->showMessage(QStringLiteral("No kit is plugged in: plug one in, or use "
                                                "\"Flash each kit that is plugged in\"."));
        return;
    }
    Start(kits, false);
}

void TStationWindow::Watch(bool on) {
    if (!on)
        return Stop();
    if (!Start({}, true))
        WatchButton->setChecked(false);
}

void TStationWindow::RetryFailed() {
    QList<TPortInfo> kits;
    for (const TRow &row : FRows)
        if (row.State == TState::Failed && row.Present)
            kits << row.Kit;
    FRetrying = true;
    Start(kits, false);
    FRetrying = false;
}

// A batch of the file as it is now, on the kits given, or on each adapter as it is plugged in.
bool TStationWindow::Start(const QList<TPortInfo> &kits, bool watch) {
    const std::optional<TJob> job = Read(FFileName);
    if (!job)
        return false;
    statusBar()->clearMessage();
    FBatch = std::make_unique<TBatch>(*job, *this);
    FBatch->Retries = TriesBox->value();
    FRowOfKit.clear();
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

void TStationWindow::Stop() {
    if (!FBatch || !FRunning)
        return;
    StopButton->setEnabled(false);
    statusBar()->showMessage(QStringLiteral("Stopping every kit after the command under way..."));
    FBatch->Stop();
}

void TStationWindow::SaveReport() {
    if (ReportDialog->exec() != QDialog::Accepted)
        return;
    QSaveFile file(ReportDialog->selectedFiles().value(0));
    std::string text = ReportHeader();
    for (const TRecord &record : FTries)
        text += ReportRow(record.Try, record.File.toStdString(), record.Sha256.toStdString(),
                          ModeText(record.Try.State), Briefly(record.Try.Result));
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

int TStationWindow::AddRow(const TPortInfo &kit, int number) {
    TRow &added = FRows.emplace_back();
    added.Kit = kit;
    added.Number = number;
    const int row = Kits->rowCount();
    Kits->insertRow(row);
    for (int column = 0; column < ColumnCount; ++column)
        Kits->setItem(row, column, new QTableWidgetItem);
    ShowRow(row);
    return row;
}

// A kit's row: its port's last row while that kit is the one there still (given, or flashed
// before and not seen unplugged since); a new row for a kit plugged in anew.
int TStationWindow::RowFor(const TArrival &arrival) {
    for (size_t i = FRows.size(); i-- > 0;) {
        const TRow &row = FRows[i];
        if (row.Kit.Device != arrival.Port.Device)
            continue;
        const bool untried = row.State == TState::Waiting && row.Tries == 0;
        return row.Present && (!arrival.PluggedIn || untried)
                   ? int(i)
                   : AddRow(arrival.Port, row.Number + 1);
    }
    return AddRow(arrival.Port, 1);
}

TStationWindow::TRow &TStationWindow::RowOfKit(int kit) {
    return FRows[size_t(FRowOfKit[size_t(kit)])];
}

// The row starts afresh: present, waiting, no result; a retry's tries add to the row's.
void TStationWindow::Joined(int kit, const TArrival &arrival) {
    FRowOfKit.resize(std::max(FRowOfKit.size(), size_t(kit) + 1));
    const int row = RowFor(arrival);
    FRowOfKit[size_t(kit)] = row;
    TRow &entry = FRows[size_t(row)];
    const int earlier = FRetrying ? entry.Tries : 0;
    TRow fresh;
    fresh.Kit = arrival.Port;
    fresh.Number = entry.Number;
    fresh.Tries = fresh.Earlier = earlier;
    entry = std::move(fresh);
    ShowRow(row);
    ShowCounts();
}

void TStationWindow::Progressed(int kit, const TKitState &state) {
    TRow &entry = RowOfKit(kit);
    if (entry.State != TState::Running) {
        entry.State = TState::Running;
        entry.Clock.start();
        ShowCounts();
    }
    entry.Run = state;
    FDirty.insert(FRowOfKit[size_t(kit)]);
    if (!FRedraw.isActive())
        FRedraw.start();
}

void TStationWindow::Tried(int kit, const TTry &attempt, bool again) {
    TRow &entry = RowOfKit(kit);
    entry.Tries = entry.Earlier + attempt.Number;
    entry.Seconds = attempt.Seconds;
    entry.Result = Text(Briefly(attempt.Result));
    entry.Why = Why(attempt);
    entry.Run = attempt.State;
    entry.State = attempt.Result ? TState::Done : again ? TState::Running : TState::Failed;
    entry.Clock.start();
    TTry recorded = attempt;
    recorded.Number = entry.Tries;
    recorded.Kit.Arrival = entry.Number;
    FTries.push_back({recorded, FFileName, FSha256});
    ShowRow(FRowOfKit[size_t(kit)]);
    ShowCounts();
    EnableControls();
}

void TStationWindow::Unplugged(int kit) {
    RowOfKit(kit).Present = false;
    ShowRow(FRowOfKit[size_t(kit)]);
}

void TStationWindow::Finished() {
    FRunning = false;
    FWatching = false;
    FClock.stop();
    for (const int row : FRowOfKit)
        if (TRow &entry = FRows[size_t(row)]; entry.State == TState::Waiting) {
            entry.Result = QStringLiteral("not flashed");
            FDirty.insert(row);
        }
    ShowProgress();
    statusBar()->showMessage(FBatch->Stopped() ? QStringLiteral("Stopped.")
                                               : QStringLiteral("Every kit's runs are over."));
    ShowCounts();
    EnableControls();
    // Not from within the batch's call: the close may come back here.
    if (FClosing)
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

// A close during a batch asks once; yes stops every kit, and the window closes when they have.
void TStationWindow::closeEvent(QCloseEvent *event) {
    if (!FRunning)
        return event->accept();
    event->ignore();
    if (FClosing)
        return;
    const auto answer =
        QMessageBox::question(this, Title,
                              QStringLiteral("Kits are being flashed. Stop every kit after the "
                                             "command under way, and close?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    if (!FRunning) // the batch ended while the question was up
        return event->accept();
    FClosing = true;
    Stop();
}

void TStationWindow::ShowRow(int row) {
    const TRow &entry = FRows[size_t(row)];
    const TKitState &run = entry.Run;
    QString stage;
    QColor colour;
    switch (entry.State) {
    case TState::Waiting:
        stage = QStringLiteral("waiting");
        break;
    case TState::Running:
        stage = Text(LineOf(run));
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
        if (entry.State != TState::Done && entry.State != TState::Failed)
            colour = QColor(0xdd, 0xdd, 0xdd);
    }
    const QString chip = run.Identified && run.Heard ? Text(run.Identified->Chip.Name) : QString();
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
                            entry.Tries > 0 ? QString::number(entry.Tries) : QString()};
    for (int column = 0; column < ColumnCount; ++column) {
        QTableWidgetItem *item = Kits->item(row, column);
        item->setText(texts[column]);
        item->setData(Qt::UserRole, percent);
        item->setData(Qt::BackgroundRole, colour.isValid() ? QBrush(colour) : QBrush());
        item->setData(Qt::ForegroundRole, colour.isValid() ? QBrush(Qt::black) : QBrush());
    }
    Kits->item(row, ResultColumn)->setToolTip(entry.Why);
    Kits->item(row, KitColumn)
        ->setToolTip(entry.Kit.Description.isEmpty()
                         ? entry.Kit.Device
                         : QStringLiteral("%1: %2").arg(entry.Kit.Device, entry.Kit.Description));
}

void TStationWindow::ShowTimes() {
    for (size_t row = 0; row < FRows.size(); ++row)
        if (FRows[row].State == TState::Running)
            ShowRow(int(row));
}

void TStationWindow::ShowProgress() {
    for (const int row : std::exchange(FDirty, {}))
        ShowRow(row);
}

// "3 kits: 1 running, 1 done, 1 failed"
void TStationWindow::ShowCounts() {
    int counts[4] = {};
    for (const TRow &row : FRows)
        ++counts[int(row.State)];
    QStringList parts;
    const char *names[4] = {"waiting", "running", "done", "failed"};
    for (int i = 0; i < 4; ++i)
        if (counts[i] > 0)
            parts << QStringLiteral("%1 %2").arg(counts[i]).arg(QLatin1String(names[i]));
    CountLabel->setText(FRows.empty() ? QStringLiteral("No kits yet.")
                                      : QStringLiteral("%1 kit%2: %3")
                                            .arg(FRows.size())
                                            .arg(FRows.size() == 1 ? "" : "s")
                                            .arg(parts.join(QStringLiteral(", "))));
}

// While a batch runs the file and the choices are fixed; the lock keeps them so between batches.
void TStationWindow::EnableControls() {
    const bool fixed = FRunning || LockBox->isChecked();
    const bool loaded = !FFileName.isEmpty();
    FileButton->setEnabled(!fixed);
    ChipBox->setEnabled(!fixed);
    TriesBox->setEnabled(!fixed);
    FlashAllButton->setEnabled(loaded && !FRunning);
    WatchButton->setEnabled(loaded && (!FRunning || FWatching));
    WatchButton->setChecked(FWatching);
    const bool failed = std::any_of(FRows.begin(), FRows.end(), [](const TRow &row) {
        return row.State == TState::Failed && row.Present;
    });
    RetryButton->setEnabled(failed && !FRunning);
    StopButton->setEnabled(FRunning);
    ReportButton->setEnabled(!FTries.empty());
}
