#pragma once
// TFirmwareForm: the loader's window, the engine's face for a person. It holds the firmware and
// the link; the work itself is the engine's (hexfile.h, bootloader.h), which reports back
// through this window as its view: the status log, the progress bar, message boxes, the wait.

#include "bootloader.h"
#include "firmware.h"
#include "hexfile.h"
#include "platform/inputqueue.h"
#include "platform/qccom32.h"
#include "ui_main.h"
#include "view.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

class QFileDialog;
class TStringList;

class TFirmwareForm : public QWidget, public Ui::TFirmwareForm, public TEngineView {
    Q_OBJECT

public:
    explicit TFirmwareForm(QWidget *parent = nullptr);

    // Components without a window; the others come from main.ui.
    TQCCom32 *QCCom321 = new TQCCom32(this);
    QFileDialog *OpenDialog = nullptr;

private:
    TFirmware FFirmware;
    TBootloader FBootloader{*QCCom321, *this, FFirmware};

public:
    std::array<uint8_t, 8> &FReply = FBootloader.FReply;
    std::vector<uint8_t> &FImage = FFirmware.FImage;
    bool &FLoaded = FFirmware.FLoaded;
    uint16_t &FPageSize = FFirmware.FPageSize;

    // The link and "Program" (bootloader.h).
    void ProgramFlash();
    int VerifyFlash();
    bool OpenPort();
    void ClosePort();
    bool SendCommand(char letter, int32_t argument);

    // "Load File" (hexfile.h).
    int32_t ScanHexFile(const TStringList &lines) const;
    void ParseHexLine(std::string_view line, THexData &data, THexRecord &record) const;

    // The window's own services, and its side of the engine's view.
    void Delay(int32_t ms) override;
    void ShowStatus(const QString &text, int32_t mode) override;
    void EnableButtons();
    void DisableButtons();
    void SetProgress(int percent) override;
    int Progress() const override;
    void ShowMessage(const QString &text) override;
    bool KeepGoing() override;
    void WaitForEvents(int32_t ms, bool userInput) override;

    // Event handlers.
    void Button1Click(QObject *sender);
    void ComboBox2Change(QObject *sender);
    void Button2Click(QObject *sender);
    void FormCreate(QObject *sender);
    void ComboBox1Change(QObject *sender);

private:
    TInputQueue FInput;
    void ConnectHandlers();
    void ShowPortDevices();
};

extern TFirmwareForm *FirmwareForm;
