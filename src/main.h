#pragma once
// TFirmwareForm: the loader's window, the engine's face for a person. It holds the firmware (its
// FImage, FLoaded, FPageSize) and the link; the work itself is the engine's (hexfile.h,
// protocol.h, bootloader.h), which reports back through this window as its view: the status log,
// the progress bar, message boxes, the wait. Its components come from main.ui and keep their
// numbered names (Button1, ComboBox2, Memo1, ...; QCCom321 and OpenDialog have no window).

#include "bootloader.h"
#include "firmware.h"
#include "hexfile.h"
#include "platform/inputqueue.h"
#include "protocol.h"
#include "view.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

class QAbstractNativeEventFilter;
class QFileDialog;
class TQCCom32;
class TStringList;

namespace Ui {
class TFirmwareForm;
}

class TFirmwareForm : public QWidget, public TEngineView, public TFirmware {
    Q_OBJECT

public:
    explicit TFirmwareForm(QWidget *parent = nullptr);
    ~TFirmwareForm() override;

private:
    Ui::TFirmwareForm *FUi;
    TQCCom32 *QCCom321;
    QFileDialog *OpenDialog;
    TProtocol FProtocol;
    TBootloader FBootloader{FProtocol, *this, *this};
    TInputQueue FInput;
    int FDisplay; // the display connection's descriptor, or -1
    // A close asked for while a modal box was up, which the window system let through to us
    // alone: it takes effect once the box is answered.
    bool FCloseAsked = false;
    std::unique_ptr<QAbstractNativeEventFilter> FBlockedClose;

public:
    // The last counted reply, which the link fills.
    const std::array<uint8_t, 8> &FReply = FProtocol.FReply;

    // The link and "Program".
    void ProgramFlash();
    TResult VerifyFlash();
    TResult OpenPort();
    void ClosePort();
    TResult SendCommand(char letter, int32_t argument);

    // "Load File".
    int32_t ScanHexFile(const TStringList &lines) const;
    void ParseHexLine(std::string_view line, THexData &data, THexRecord &record) const;

    // The window's own services.
    void Delay(int32_t ms);
    void ShowStatus(const QString &text, TStatusMode mode) override;
    void EnableButtons();
    void DisableButtons();

    // Event handlers.
    void Button1Click(QObject *sender);
    void ComboBox2Change(QObject *sender);
    void Button2Click(QObject *sender);
    void FormCreate(QObject *sender);
    void ComboBox1Change(QObject *sender);

private:
    // The engine's view.
    void Report(TStage stage, uint32_t done, uint32_t total) override;
    void Fail(const TResult &failure) override;
    void Conclude(const TResult &outcome) override;
    bool KeepGoing() override;
    int EventDescriptor() const override;
    void HandleEvents(bool userInput, int32_t blockMs) override;

    void SetProgress(int percent);
    void ConnectHandlers();
    template <class THandler> void Handle(THandler handler);
    void WatchBlockedClose();
    void CloseOnStopSignals();
    void ShowPortDevices();
};
