#pragma once
// TBootloader: the link to the kit's bootloader and the programming run, over the serial
// component, reporting through a view. It reads the firmware it is given and changes none of it.

#include "firmware.h"

#include <QByteArray>

#include <array>
#include <cstdint>

class TEngineView;
class TQCCom32;

// How a programming run ended.
enum class TOutcome {
    Verified,   // every word read back equal; "y" sent
    Differed,   // the read-back found a difference or got no answer
    LinkFailed, // the port did not open, or a command of the erase or the writes got no reply
    Refused,    // nothing loaded, or the image does not fit the bootloader's addresses
    Stopped,    // the user ended the run
};

class TBootloader {
public:
    TBootloader(TQCCom32 &com, TEngineView &view, const TFirmware &firmware);

    std::array<uint8_t, 8> FReply{};

    bool OpenPort();
    void ClosePort();
    bool SendCommand(char letter, int32_t argument);
    // Whether the firmware may be programmed; when not, the user has been told why.
    bool MayProgram();
    TOutcome ProgramFlash();
    int VerifyFlash();
    // Sends "s" and gives what came back within a second: the signature's three bytes when the
    // chip answered in full.
    QByteArray ReadSignature();

private:
    bool AwaitBytes(int count, int32_t ticks);
    bool AwaitCounted(int count);
    bool WritePage(uint32_t page, uint16_t pageSize);

    TQCCom32 &FCom;
    TEngineView &FView;
    const TFirmware &FFirmware;
};
