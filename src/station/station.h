#pragma once
// TStationWindow: a bench of kits in a window, for the person who would rather look than type.
// The file is chosen once (its name, size, pages and SHA-256 shown). Each kit is a row: its name
// (port, socket, serial number, and after the first kit on a port which kit it is) with a tick,
// chip, stage, a bar of how far its last try got, result, time, tries and what to do about a
// failure, the row coloured by the result, which it also says in words. Failures come first, and a
// count of the kits sits above them. A kit plugged in anew gets a row of its own; the row of the
// kit before keeps what that kit came to.
//
// While no batch runs, the ports present are listed and looked at every second: USB and ACM
// adapters ticked, any other port offered unticked (the kits given are ticked instead). "Flash
// all" flashes the ticked kits; "Flash each kit that is plugged in" watches for adapters; "Retry
// failed" flashes again the kits whose last try failed; "Save report" writes every try as the
// command line's CSV report. Every try is also kept as it ends, in a report of the day's lesson in
// the user's data folder, so that nothing is lost with the window. While a batch runs the file,
// the ticks and the choices are fixed; "Lock settings" keeps them fixed between batches too.
//
// Each kit is a channel on a thread of its own (TBatch): the window only shows what they tell,
// so it stays responsive however many kits run. A close during a batch asks once, then stops
// every channel after the command under way and closes when they have; stderr says what each
// stop left on its chip. The window is sized to show RowsInSight rows on a class's screen (1366 ×
// 768 with a taskbar) at most; its size, its columns and the last file's folder (where the
// dialogs open, else the user's documents) are the station's own settings, kept between starts.

#include "engine/channel.h"
#include "platform/batch.h"
#include "platform/portnames.h"

#include <QColor>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QSet>
#include <QTimer>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidgetItem;
class TKitTable;
class TReportFile;

class TStationWindow : public QMainWindow, public TBatchView {
    Q_OBJECT

public:
    // The kits' table's columns.
    enum TColumn {
        KitColumn,
        ChipColumn,
        StageColumn,
        ProgressColumn,
        ResultColumn,
        TimeColumn,
        TriesColumn,
        ToDoColumn,
        ColumnCount
    };
    // The rows a class's bench fills, in sight at the default size.
    static constexpr int RowsInSight = 30;

    // kits: the ports to flash; none: the adapters present.
    TStationWindow(const TPortNames &names, const QList<TPortInfo> &kits,
                   QWidget *parent = nullptr);
    ~TStationWindow() override;

    // The file for every kit, read and checked; false, with a box saying why, when it cannot be
    // used (the file chosen before stays).
    bool LoadFile(const QString &fileName);
    // The chip every kit must be (nothing: each kit is asked), and the tries after a failure.
    void SetChip(const std::optional<TChipType> &chip);
    void SetRetries(int retries);
    bool Running() const { return FRunning; }
    // Where the tries are kept now: the day's lesson in the user's data folder.
    static QString KeptReport();
    // The report's name for today: lesson-YYYY-MM-DD.csv.
    static QString LessonName();

    void Joined(int kit, const TArrival &arrival) override;
    void Progressed(int kit, const TKitState &state) override;
    void Tried(int kit, const TTry &attempt, bool again) override;
    void Unplugged(int kit) override;
    void Finished() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    enum class TState { Waiting, Running, Done, Failed };
    struct TRow {
        TPortInfo Kit;
        int Number = 1; // which of the kits that came on its port
        TState State = TState::Waiting;
        bool Present = true;
        bool Ticked = true; // flashed at "Flash all"
        bool Given = false; // one of the kits given, rather than a port found present
        TKitState Run{};    // how far its last try got
        QString Result{};   // in a few words
        QString ToDo{};     // what to do about it, in a few words
        QString Why{};      // in full
        QElapsedTimer Clock{};
        double Seconds = -1; // the last try's; -1: none ended yet
        int Tries = 0;       // every try since the window opened, or since a new kit came
        int Earlier = 0;     // the tries before this batch's
    };
    // A port listed and never tried since: nothing of a kit to keep.
    static bool Untried(const TRow &row) { return row.State == TState::Waiting && row.Tries == 0; }
    // A try, with the file it flashed.
    struct TRecord {
        TTry Try;
        QString File;
        QString Sha256;
    };

    QWidget *MakeSettings();
    QWidget *MakeButtons();
    void MakeTable();
    void ConnectHandlers();
    QSize Room() const;
    void RestoreLayout();
    void SaveLayout() const;
    static QString Folder();

    // The file read and checked, shown, and the job for it; nothing (told in a box) when the file
    // cannot be used.
    std::optional<TJob> Read(const QString &fileName);
    void ShowFile(const QString &fileName, const THexLoad &load, const TJob &job,
                  const QString &sha256);
    void OpenFile();
    void FlashAll();
    void Watch(bool on);
    void RetryFailed();
    bool Start(const QList<TPortInfo> &kits, bool watch);
    void Keep();
    // `by` names what stopped the kits, for what stderr says they were left with.
    void Stop(const QString &by);
    void SaveReport();
    void Refused(const QString &text);
    QString Why(const TTry &attempt) const;
    QString CloseQuestion() const;
    void SayWhatStopLeft(const TRow &row, const TTry &attempt) const;

    void LookAtPorts();
    void Forget(size_t row);
    bool Latest(size_t row) const;
    bool Listed(const TPortInfo &port) const;
    int AddRow(const TPortInfo &kit, int number, bool ticked);
    int RowFor(const TArrival &arrival);
    TRow &RowOfKit(int kit);
    bool TicksFixed() const;
    void Arrange();
    void Ticked(QTableWidgetItem *item);
    static std::pair<QString, QColor> Looks(const TRow &entry);
    void ShowRow(size_t row);
    void ShowRows();
    void ShowTimes();
    void ShowProgress();
    void ShowCounts();
    void EnableControls();

    TPortNames FNames;
    const QList<TPortInfo> FGiven;
    QString FFileName;
    QString FSha256;
    std::unique_ptr<TBatch> FBatch;
    std::unique_ptr<TReportFile> FKept; // the lesson's report, while a batch runs
    std::vector<int> FRowOfKit;         // the current batch's kits' rows
    std::vector<TRow> FRows;            // in the order they came
    std::vector<size_t> FOrder;         // the rows as the table shows them: failures first
    std::vector<int> FPlace;            // each row's place in the table
    std::vector<TRecord> FTries;        // every try since the window opened, for the report
    bool FRunning = false;
    bool FWatching = false;
    bool FRetrying = false; // the batch flashes again the kits that failed: their tries go on
    bool FClosing = false;  // asked to close: once the batch has stopped
    bool FFixed = false;    // the ticks as the table shows them: fixed
    QString FStoppedBy;
    QTimer FClock;
    QTimer FLook; // the ports present, while no batch runs
    // A kit's progress is shown at most ten times a second, however often it moves.
    QSet<int> FDirty;
    QTimer FRedraw;

    QLabel *FileLabel;
    QPushButton *FileButton;
    QComboBox *ChipBox;
    QSpinBox *TriesBox;
    QCheckBox *LockBox;
    QPushButton *FlashAllButton;
    QPushButton *WatchButton;
    QPushButton *RetryButton;
    QPushButton *StopButton;
    QPushButton *ReportButton;
    QLabel *CountLabel;
    TKitTable *Kits;
    QLabel *KeptLabel;
    QFileDialog *OpenDialog;
    QFileDialog *ReportDialog;
};
