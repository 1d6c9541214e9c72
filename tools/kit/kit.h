#pragma once
// TKit: the game kit's serial bootloader (TKitModel, kitmodel.h) on a pseudo-terminal, run on a
// thread of its own.
//
// The loader opens Device(), the pseudo-terminal's slave, as it would open the kit's COM port.
// The kit's replies go out as the model says they are due: paced at 19200 baud, through a USB
// adapter's periods, after the chip's own time. Faults make the kit misbehave on purpose; Send
// puts bytes on the line that nobody asked for. What the kit holds and took is there to look at
// from any thread.

#include "kitmodel.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

class TKit {
public:
    using TClock = std::chrono::steady_clock;

    explicit TKit(TChip chip, bool paced = false);
    TKit(TChip chip, const TKitLink &link);
    ~TKit();
    TKit(const TKit &) = delete;
    TKit &operator=(const TKit &) = delete;

    const QString &Device() const { return FDevice; }
    int PageSize() const { return FModel.PageSize(); }
    // What the kit does wrong at the n-th command, or at the n-th command with a letter.
    void AddMisdeed(const TKitMisdeed &misdeed);
    // A worn cell: a page write stores the word with the bits of mask flipped.
    void AddBadWord(uint32_t word, uint16_t mask);
    void Send(const QByteArray &bytes);
    // As the kit's reset button: back into the bootloader at address 0, its page buffer erased
    // and no command half received; the flash is kept.
    void Reset();
    bool ApplicationRunning() const;

    QList<QByteArray> Log() const;
    QByteArray Flash() const;
    // Bytes that crossed the line in each direction.
    int64_t BytesIn() const;
    int64_t BytesOut() const;
    // As the model tells them (kitmodel.h).
    TClock::duration BusyTime() const;
    TClock::duration LeastTime() const;

private:
    void Run();
    bool Take(uint8_t byte, TClock::time_point now);
    bool WaitUntil(TClock::time_point deadline) const;
    void Write(std::string_view bytes);
    void CloseEnds();

    const TClock::time_point FStart;
    QString FDevice;
    int FMaster = -1;
    int FSlave = -1;
    int FWake[2] = {-1, -1};

    mutable std::mutex FMutex;
    TKitModel FModel;

    std::thread FThread;
};
