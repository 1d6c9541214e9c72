#pragma once
// TKitModel: the game kit's serial bootloader as a model in standard C++, without a line of its
// own: bytes go in at a moment, replies come out, each with the moment it reaches the host. A
// pseudo-terminal (TKit), an in-memory port on a test's clock and the browser page's simulated
// kits all run this one model.
//
// The kit keeps a flash of the chosen chip (8, 16 or 32 KiB in pages of 64 or 128 bytes) that
// holds an older program at start, and speaks the bootloader's commands:
//   "A" hi lo  set the word address                           reply CR
//   "c" b      low byte of the word at the address            reply CR
//   "C" b      high byte of that word, then the next word     reply CR
//   "m"        write the page buffer to the address's page    reply CR
//   "e"        erase the whole flash                          reply CR
//   "R"        the word at the address, high byte first, then the next word    2 bytes
//   "s"        the chip's signature                           3 bytes
//   "y"        start the program                              no reply; then the program runs:
//                                                             the kit answers nothing, until
//                                                             Reset()
//   "D" "I" "f", "X" hi lo                                    reply CR, nothing else
//   any other letter                                          "?"
// The page buffer's word is the address modulo the words of a page, so "A" 0 fills it from its
// start. A page write only clears bits (flash is erased to 0xFF), and empties the page buffer.
//
// With a block size (TKitLink::BlockSize), the kit also offers AVR109's block mode:
//   "b"                        "Y" and the block size, high byte first
//   "B" hi lo "F" and the data the data into the page buffer from the address on (the address
//                              moves on by its words), then the page of the block's first word
//                              written                         reply CR
//   "g" hi lo "F"              that many bytes of flash from the address on, low byte of each
//                              word first (the address moves on by their words)
// and is an AVR109 bootloader in the rest as well, as avrdude's avr109 programmer drives one:
//   "S"                        its name, seven characters      "AVRBOOT"
//   "V", "v"                   software and hardware version   two digits each
//   "p"                        programmer type                 "S" (serial)
//   "a"                        auto-increment of the address   "Y"
//   "t"                        the device codes it takes       the chip's code, then 0
//   "T" code                   select the device               reply CR
//   "P", "L"                   enter, leave programming mode   reply CR
//   "E"                        leave the bootloader            reply CR
//                              then the application runs: the kit answers nothing and drops
//                              what comes, until Reset()
//   "x" b, "y" b               set, clear LED b                reply CR
//   "s"                        the signature, last byte first, as AVR109 sends it
// So a lone "y" leaves the kit waiting for its byte, and the next byte (a next run's "s") is
// taken as it. TKitLink::SelectDevice makes it one of the AVR109 bootloaders that do nothing
// until a device is selected: until "T" with its code, "e" answers CR and erases nothing, and
// "B" takes its data and answers 0x00. Without a block size, "b", "B", "g", "E" and the letters
// above are letters like any other it does not know: "?".
//
// Paced, the kit keeps the line's time at 19200 baud, 10 bits a byte, each direction one byte at a
// time: a command is taken once its last byte would have arrived, each reply byte goes out when it
// would have been sent. Erasing takes 4.5 ms a page and a page write 4.5 ms, the datasheets' most.
// Deadlines are absolute, so late wake-ups never add up.
//
// TKitLink makes the line more like a real one. ChipTime is the chip's own work on each command,
// spent after its last byte arrived and before the reply's first byte goes out. A block write
// takes a page write's time. UsbPeriod puts a USB serial adapter between the kit and the host: the
// bytes the kit sends reach the host only at multiples of the period since the kit started, all
// that crossed the wire meanwhile at once; 1 ms is a full-speed adapter's frame (low-latency
// mode), 16 ms an FTDI adapter's default latency timer. The host's bytes reach the kit as they
// would directly.
//
// Log() holds every command the bootloader took, its letter and argument bytes, in order. Faults
// make the kit misbehave on purpose.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

enum class TChip { Mega8, Mega16, Mega32 };

// How the kit's line behaves; the defaults are a line that carries bytes at once.
struct TKitLink {
    bool Paced = false;
    std::chrono::microseconds ChipTime{0};
    std::chrono::milliseconds UsbPeriod{0}; // 0: no adapter
    int BlockSize = 0;                      // bytes; 0: no block mode
    bool SelectDevice = false;              // AVR109: nothing is erased or written before "T"
};

// The bytes of the line, as a string of 8-bit characters.
using TKitBytes = std::string;

// What the kit does wrong at the n-th command, or at the n-th command with Letter.
struct TKitMisdeed {
    char Letter = 0;                   // 0: any letter
    int Nth = 1;                       // counted from 1; 0: every such command
    std::optional<TKitBytes> Reply{};  // these bytes instead of the proper reply; empty: none
    TKitBytes Extra{};                 // these bytes after the reply
    bool Ignore = false;               // the command is acknowledged but not carried out
    std::chrono::milliseconds Late{0}; // the reply only this much later
    bool Vanish = false;               // the far end closes, after the reply if there is one
};

class TKitModel {
public:
    // Since the kit started.
    using TTime = std::chrono::nanoseconds;

    // Bytes that reach the host together, at Due.
    struct TDelivery {
        TKitBytes Bytes;
        TTime Due;
    };

    // What one byte that reached the kit comes to: the replies it makes, the moment until which
    // the kit is busy with it (it takes no further byte before), and whether the far end then
    // closes.
    struct TResponse {
        std::vector<TDelivery> Deliveries{};
        TTime Busy{};
        bool Vanish = false;
    };

    TKitModel(TChip chip, const TKitLink &link);

    int PageSize() const { return FPageSize; }
    const TKitLink &Link() const { return FLink; }

    // A byte that reached the kit at `now`.
    TResponse Receive(uint8_t byte, TTime now);

    void AddMisdeed(const TKitMisdeed &misdeed);
    // A worn cell: a page write stores the word with the bits of mask flipped.
    void AddBadWord(uint32_t word, uint16_t mask);
    // As the kit's reset button: back into the bootloader at address 0, its page buffer erased
    // and no command half received; the flash is kept.
    void Reset();
    bool ApplicationRunning() const { return FApplication; }

    const std::vector<TKitBytes> &Log() const { return FLog; }
    const TKitBytes &Flash() const { return FFlash; }
    // Bytes that crossed the line in each direction.
    int64_t BytesIn() const { return FBytesIn; }
    int64_t BytesOut() const { return FBytesOut; }
    void CountOut(int64_t bytes) { FBytesOut += bytes; }
    // The chip's erase and page-write time of the commands so far; a paced kit spends it before
    // replying.
    TTime BusyTime() const { return FBusyTime; }
    // The least time the commands so far take one after the other on a paced line: their bytes
    // and their replies' at 19200 baud, the chip's work and busy time, each reply handed over at
    // the adapter's next period.
    TTime LeastTime() const { return FLeastTime; }

private:
    // One direction of the line: it carries one byte at a time, 1/1920 s each.
    class TWire {
    public:
        TTime Pass(TTime ready);

    private:
        TTime End() const;
        TTime FAnchor{};
        int64_t FBytes = 0;
    };

    TResponse Execute(const TKitBytes &command, TTime arrival, TTime now);
    int CommandLength() const;
    TKitBytes Obey(const TKitBytes &command, TTime &busy);
    std::optional<TKitBytes> ObeyAvr109(const TKitBytes &command);
    TKitBytes LoadBlock(const TKitBytes &command, TTime &busy);
    TKitBytes ReadBlock(const TKitBytes &command);
    void WritePage(uint16_t wordAddress);
    std::optional<TKitMisdeed> MisdeedFor(char letter);
    TTime Least(const TKitBytes &command, const TKitBytes &reply, TTime busy) const;
    TTime HandedOver(TTime sent) const;
    std::vector<TDelivery> Deliver(const TKitBytes &bytes, TTime ready);

    const TChip FChip;
    const int FPageSize;
    const TKitLink FLink;

    TKitBytes FFlash;
    TKitBytes FPageBuffer;
    uint16_t FAddress = 0;
    TKitBytes FPending;
    bool FApplication = false;
    bool FSelected = false; // AVR109: a device was selected with "T"
    std::vector<TKitBytes> FLog;
    std::vector<TKitMisdeed> FMisdeeds;
    std::map<char, int> FSeen;
    std::map<uint32_t, uint16_t> FBadWords;
    int64_t FBytesIn = 0;
    int64_t FBytesOut = 0;
    TTime FBusyTime{};
    TTime FLeastTime{};
    TWire FInWire;
    TWire FOutWire;
};
