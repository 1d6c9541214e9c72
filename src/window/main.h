#pragma once
// TFirmwareForm: the loader's window, the engine's face for a person. It holds the firmware (its
// FImage, FLoaded, FPageSize) and a channel over its serial component; the work itself is the
// engine's (engine/hexfile.h, engine/channel.h), which reports back through this window as its
// view: the status log and the progress bar built from the run's progress, message boxes. While
// the channel waits for the kit the window stays alive through what its serial component runs
// meanwhile. Its components come from main.ui and keep their numbered names (Button1, ComboBox2,
// Memo1, ...; QCCom321 and OpenDialog have no window).

#include "engine/channel.h"
#include "engine/firmware.h"
#include "engine/view.h"
#include "platform/inputqueue.h"
#include "platform/portnames.h"
#include "platform/tickcount.h"

#include <QWidget>

#include <chrono>
#include <cstdint>
#include <memory>

class QAbstractNativeEventFilter;
class QFileDialog;
class TQCCom32;

namespace Ui {
class TFirmwareForm;
}

// The status log's modes: Clear empties it, Append adds a line, ReplaceLast replaces the last line.
enum class TStatusMode : int32_t { Clear = 0, Append = 1, ReplaceLast = 2 };

class TFirmwareForm : public QWidget, public TEngineView {
    Q_OBJECT

public:
    // names: which device each entry of the port list stands for.
    explicit TFirmwareForm(const TPortNames &names = {}, QWidget *parent = nullptr);
    ~TFirmwareForm() override;

    const TFirmware &Firmware() const { return FFirmware; }
    // The tick count of the window's waits.
    TTickCount &Clock() { return FClock; }

private:
    Ui::TFirmwareForm *FUi;
    const TPortNames FNames;
    TTickCount FClock; // before the serial component, which waits on it
    TQCCom32 *QCCom321;
    QFileDialog *OpenDialog;
    TFirmware FFirmware;
    TChannel FChannel;
    TInputQueue FInput;
    int FDisplay; // the display connection's descriptor, or -1
    std::chrono::steady_clock::time_point FLastEvents{};
    // A close asked for while a modal box was up, which the window system let through to us
    // alone: it takes effect once the box is answered.
    bool FCloseAsked = false;
    std::unique_ptr<QAbstractNativeEventFilter> FBlockedClose;

public:
    // "Program": the channel's run of the window's job.
    void ProgramFlash();

    // The window's own services.
    void Delay(int32_t ms);
    void ShowStatus(const QString &text, TStatusMode mode);
    void EnableButtons();
    void DisableButtons();

    // Event handlers.
    void Button1Click(QObject *sender);
    void ComboBox2Change(QObject *sender);
    void Button2Click(QObject *sender);
    // A file given at the start (dragged onto the program, "Open with"): the Load File dialog
    // opens on it, so that nothing is loaded, let alone sent, without the user's OK.
    void OfferFile(const QString &fileName);
    void FormCreate(QObject *sender);
    void ComboBox1Change(QObject *sender);

    // Events are handled at least every EventPeriod while the channel waits, and whenever the
    // display connection has input.
    static constexpr int32_t EventPeriod = 10; // ms

private:
    // The engine's view.
    void Progress(const TProgress &progress) override;
    void Ended(TStage stage, bool ok) override;
    void Fail(const TResult &failure) override;
    void Conclude(const TResult &outcome) override;
    bool KeepGoing() override;

    void WhileWaiting(int descriptor, int32_t ms, bool userInput);
    void HandleEvents(bool userInput, int32_t blockMs);
    void SetProgress(int percent);
    void ConnectHandlers();
    template <class THandler> void Handle(THandler handler);
    void WatchBlockedClose();
    void ShowPortDevices();
    void LoadChosenFile();
    TJob WindowJob() const;
};
