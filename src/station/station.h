#pragma once
// TStationWindow: a bench of kits in a window, for the person who would rather look than type.
// The file is chosen once (its name, size, pages and SHA-256 shown). Each kit is a row: its name
// (port, socket, serial number, and after the first kit on a port which kit it is), chip, stage,
// a progress bar (how far the last try got), result, time and tries, the row coloured by the
// result, which it also says in words. A kit plugged in anew gets a row of its own; the row of
// the kit before keeps what that kit came to. "Flash all" flashes the kits given, or
// every USB and ACM adapter present; "Flash each kit that is plugged in" watches for them;
// "Retry failed" flashes again the kits whose last try failed; "Save report" writes every try
// as the command line's CSV report. While a batch runs the file and the choices are fixed; "Lock
// settings" keeps them fixed between batches too.
//
// Each kit is a channel on a thread of its own (TBatch): the window only shows what they tell,
// so it stays responsive however many kits run. A close during a batch asks once, then stops
// every channel after the command under way and closes when they have.

#include "engine/channel.h"
#include "platform/batch.h"
#include "platform/portnames.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QSet>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;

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
        ColumnCount
    };

    // kits: the ports to flash; none: every adapter present at each "Flash all".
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
        TKitState Run{};  // how far its last try got
        QString Result{}; // in a few words
        QString Why{};    // in full, with what to do
        QElapsedTimer Clock{};
        double Seconds = -1; // the last try's; -1: none ended yet
        int Tries = 0;       // every try since the window opened, or since a new kit came
        int Earlier = 0;     // the tries before this batch's
    };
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

    // The file read and checked, shown, and the job for it; nothing (told in a box) when the file
    // cannot be used.
    std::optional<TJob> Read(const QString &fileName);
    void ShowFile(const QString &fileName, const THexLoad &load, const TJob &job,
                  const QString &sha256);
    void FlashAll();
    void Watch(bool on);
    void RetryFailed();
    bool Start(const QList<TPortInfo> &kits, bool watch);
    void Stop();
    void SaveReport();
    void Refused(const QString &text);
    QString Why(const TTry &attempt) const;

    int AddRow(const TPortInfo &kit, int number);
    int RowFor(const TArrival &arrival);
    TRow &RowOfKit(int kit);
    void ShowRow(int row);
    void ShowTimes();
    void ShowProgress();
    void ShowCounts();
    void EnableControls();

    TPortNames FNames;
    const QList<TPortInfo> FGiven;
    QString FFileName;
    QString FSha256;
    std::unique_ptr<TBatch> FBatch;
    std::vector<int> FRowOfKit; // the current batch's kits' rows
    std::vector<TRow> FRows;
    std::vector<TRecord> FTries; // every try since the window opened, for the report
    bool FRunning = false;
    bool FWatching = false;
    bool FRetrying = false; // the batch flashes again the kits that failed: their tries go on
    bool FClosing = false;  // asked to close: once the batch has stopped
    QTimer FClock;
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
    QTableWidget *Kits;
    QLabel *CountLabel;
    QFileDialog *OpenDialog;
    QFileDialog *ReportDialog;
};
