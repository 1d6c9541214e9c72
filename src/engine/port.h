#pragma once
// TPort: what the engine needs of the serial port to a kit: the desktop's serial device, Web
// Serial in the browser, an in-memory kit in the engine's tests. A port waits on its own clock
// (clock.h) and gathers what comes until it is taken.
//
// Open opens the port for this program alone at the kit's line (19200 baud, 8N1, no flow control,
// DTR and RTS off) and drops what waited; it gives why it could not, naming the device, or
// nothing. Write puts all bytes on their way. Wait returns once bytes came that were not there
// when it was called, the count reached `until`, or the line went dead (then the port is closed);
// with userInput the face may handle the user's input meanwhile. Waiting is what came and was not
// yet taken, Take takes it; Discard drops it, and what the system still holds.

#include "engine/firmware.h"

#include <cstdint>
#include <optional>
#include <string>

class TPort {
public:
    virtual ~TPort() = default;

    virtual std::optional<std::string> Open() = 0;
    virtual void Close() = 0;
    virtual bool Opened() const = 0;
    virtual bool Write(const TBytes &bytes) = 0;
    virtual void Wait(uint32_t until, bool userInput) = 0;
    virtual const TBytes &Waiting() const = 0;
    virtual TBytes Take() = 0;
    virtual void Discard() = 0;
};
