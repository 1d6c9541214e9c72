#pragma once
// TFirmwareForm: the loader's one window. It holds all of the loader's state and logic; its
// methods are split by subject over main.cpp (window, log, wait, gating), hexfile.cpp ("Load
// File") and bootloader.cpp (the link and "Program").

#include "ui_main.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

class QFileDialog;
class TQCCom32;
class TStringList;

// One decoded Intel HEX line; RecType -1 marks a rejected line.
struct THexRecord {
    int32_t RecType = 0;
    int32_t Address = 0;
    uint16_t Count = 0;
};

class TFirmwareForm : public QWidget, public Ui::TFirmwareForm {
    Q_OBJECT

public:
    explicit TFirmwareForm(QWidget *parent = nullptr);

    // Components without a window; the others come from main.ui.
    TQCCom32 *QCCom321 = nullptr;
    QFileDialog *OpenDialog = nullptr;

    std::array<uint8_t, 8> FReply{};
    std::vector<uint8_t> FImage;
    bool FLoaded = false;
    uint16_t FPageSize = 0;

    // bootloader.cpp
    void ProgramFlash();
    int VerifyFlash();
    bool OpenPort();
    void ClosePort();
    bool SendCommand(char letter, int32_t argument);

    // hexfile.cpp
    int32_t ScanHexFile(const TStringList &lines) const;
    void ParseHexLine(std::string_view line, std::array<uint8_t, 256> &data,
                      THexRecord &record) const;

    // main.cpp
    void Delay(int32_t ms);
    void ShowStatus(const QString &text, int32_t mode);
    void EnableButtons();
    void DisableButtons();

    // Event handlers.
    void Button1Click(QObject *sender);
    void ComboBox2Change(QObject *sender);
    void Button2Click(QObject *sender);
    void FormCreate(QObject *sender);
    void ComboBox1Change(QObject *sender);

private:
    void ConnectHandlers();
};

extern TFirmwareForm *FirmwareForm;
