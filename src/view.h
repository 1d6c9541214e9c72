#pragma once
// What a channel tells the face that runs it (the window, the command line, the station): the
// status log, one progress call, each failure once where it is found, the outcome of a
// programming run; and what every step comes to (TResult), with its data. The engine knows
// nothing else of a face, and no face decides anything by a text: each words results in one
// function of its own.

#include "elffile.h"
#include "firmware.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

// The status log: Clear empties it, Append adds a line, ReplaceLast replaces the last line.
enum class TStatusMode : int32_t { Clear = 0, Append = 1, ReplaceLast = 2 };

// What a run is doing. Reading (the flash into a file) is the command line's alone.
enum class TStage { Idle, Erasing, Writing, Verifying, Reading };

// Why a firmware file (Intel HEX, or ELF where a face reads it), or one of its lines, is refused.
enum class THexProblem {
    None,
    Unreadable,    // it cannot be opened or read: Message "Cannot open file ...", Reason why
    NotANumber,    // a field holds a character that is no hex digit: Message, Field
    NoRecordStart, // the line does not begin with ':'
    Checksum,      // the line's checksum differs from the one its bytes give
    CutShort,      // the line ends before its count of data bytes and its checksum
    TrailingJunk,  // more than blanks after the checksum: two records on a line, or garbage
    Above64K,      // a non-zero extended linear address: beyond every chip's flash
    AfterEnd,      // a record after the end-of-file record: files joined, or an old tail
    NoEndRecord,   // no end-of-file record: the file was cut, or is no Intel HEX
    RecordLength,  // an address record (types 02 to 05) of another length than its type's
    UnknownType,   // a record type that Intel HEX does not define (06 to FF)
    ElfFile,       // an ELF file (7F 'E' 'L' 'F') where only Intel HEX is read: the window
    ElfRefused,    // an ELF file that cannot be loaded: Elf says why
    BinaryFile,    // a raw binary image: no ':' first, and bytes no text holds
    Utf16Text,     // text saved as UTF-16 (PowerShell's '>'), with or without a byte order mark
    Utf32Text,     // text saved as UTF-32, with or without a byte order mark
    Utf8Bom,       // text saved as UTF-8 with a byte order mark before the first ':'
};

// Where and why a file was refused. A line's problem has its number; a problem of the whole
// file has line 0.
struct THexFault {
    QString FileName{};
    THexProblem Problem = THexProblem::None;
    int Line = 0;               // from 1
    int Column = 0;             // TrailingJunk: where the junk starts, from 1
    char Junk = 0;              // TrailingJunk: the character at Column
    uint8_t Checksum = 0;       // Checksum: as the line has it
    uint8_t WantedChecksum = 0; // Checksum: as its other bytes give it
    uint16_t LinearAddress = 0; // Above64K: the record's upper 16 address bits
    int EndLine = 0;            // the first end-of-file record's line, once one was read
    int RecordType = 0;         // RecordLength, UnknownType: the record's type
    int Count = 0;              // RecordLength: its count of data bytes
    QString Field{};            // NotANumber: the field's characters
    QString Message{};          // Unreadable, NotANumber: the platform's error, as its report shows
    QString Reason{};           // Unreadable: the system's reason, for a terminal
    TElfFault Elf{};            // ElfRefused
};

// What a step came to. Done is the only success; the other kinds say what went wrong and where.
struct TResult {
    enum TKind {
        Done,
        Differed,      // the kit's flash holds other bytes than the image
        NoReply,       // a command's reply did not come within its limit
        PortNotOpened, // Reason: the device and the system's reason
        Stopped,       // the user ended the run
        NotLoaded,     // refused: no file loaded
        TooLarge,      // refused: an image beyond the bootloader's 16-bit word address
        WrongChip,     // refused: the bootloader names another chip than the one given (Chip)
        NotSaved,      // the flash read could not be written to its file (Reason)
        Surplus,       // a counted reply came with more bytes than its count: no reply of ours
        Flood,         // far more bytes than any reply, without its form: the line floods
        PortGone,      // the port's device went away during the command (unplugged)
        FileRefused,   // the HEX file cannot be used (File)
        NoData,        // refused: the file holds no data (File: its name)
        BeyondFlash,   // refused: the image (Count bytes) is larger than the chip's flash (Chip)
        UnknownChip,   // the signature (Data) names no chip of the kit
        NotASignature, // the signature request was answered with other bytes (Data)
        Unexpected,    // a reply came (Data), but not of its command's form
        NotErased,     // the erase was acknowledged, but Address still holds Got
        Wrapped,       // the page written At shows at Address too: the kit's flash is smaller
    };
    TKind Kind = Done;
    TStage Stage = TStage::Idle;
    // A command that failed: its letter, what it does at the kit, how long its reply was awaited,
    // the bytes of a counted reply, and where it worked (a page, a block, a word) if it names a
    // place.
    char Letter = 0;
    const char *Command = "";
    std::chrono::milliseconds Limit{};
    int Count = 0;
    std::optional<uint32_t> At{};
    // Done, but the kit did not acknowledge that it left (Letter, Command): the work is whole,
    // the kit may still be in its bootloader.
    bool LeaveUnconfirmed = false;
    // Differed: the first byte address that differs, the image's byte and the kit's, and (where
    // the run counts them) how many bytes differ.
    uint32_t Address = 0;
    uint8_t Wanted = 0;
    uint8_t Got = 0;
    size_t Differing = 0;
    QString Reason{};
    // What the step gave: a counted reply's bytes (a word, a block, a signature), the flash read.
    QByteArray Data{};
    // A number it gave: the block size the bootloader offers.
    uint32_t Value = 0;
    // The chip worked on, and whether its bootloader's signature confirmed it.
    std::optional<TChipType> Chip{};
    bool Confirmed = false;
    THexFault File{};

    explicit operator bool() const { return Kind == Done; }
};

class TEngineView {
public:
    virtual ~TEngineView() = default;

    virtual void ShowStatus(const QString &text, TStatusMode mode) = 0;
    // The one progress call: `done` of `total` of the stage. With done 0 the stage begins (its
    // line is added, the bar stands at 0); Idle: nothing under way, the bar back at 0.
    virtual void Report(TStage stage, uint32_t done, uint32_t total) = 0;
    // A failure or refusal, once, where it is found; returns once the user has taken note of it.
    virtual void Fail(const TResult &failure) = 0;
    // A programming run's outcome after its read-back (Done: every word matched).
    virtual void Conclude(const TResult &outcome) = 0;
    // False once the user wants the run to end (the window closed, Ctrl+C): the run then sends
    // nothing more and reports nothing more.
    virtual bool KeepGoing() = 0;
    // The kit answered for the first time since the port opened.
    virtual void Heard() {}
    // The chip is known and the run is planned: the chip, whether the kit confirmed it, and the
    // block size of block mode (0: a command a byte).
    virtual void Begin(const TResult &identified) { (void)identified; }

protected:
    // The log's side of Report: the stage's line added as it begins, its percentage in place
    // after that; nothing for Idle.
    void LogStage(TStage stage, uint32_t done, uint32_t total);
};

// The log's line for a stage, and the same line with its percentage.
QString StageLine(TStage stage);
QString ProgressLine(TStage stage, uint16_t percent);
// The percentage of done in total, as a run shows it: done * 100 / total, rounded down.
uint16_t Percent(uint32_t done, uint32_t total);
// The window's message box for a result ("Communication error.", "Error reading the file.", ...);
// empty where the window shows none. Every face that shows the window's words takes them here.
QString BoxText(const TResult &result);

// The text with control characters (C0, DEL, C1) shown as \xNN.
QString Printable(const QString &text);
// A line for those who run the program from a terminal: "bellorin: <text>" on stderr (the
// program's name as ProgramName says), with control characters shown escaped.
void Diagnostic(const QString &text);
// The program's name in its messages: "bellorin", or "bellorin-cli" for the command line's own.
QString ProgramName();
void SetProgramName(const QString &name);
