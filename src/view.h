#pragma once
// TEngineView: how the engine (HEX load, protocol, runs) reports to the face that runs it, the
// window or the command line, and what each step of a run came to (TResult). The engine knows
// nothing else of either face, and no face decides anything by a text.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>

// The status log: Clear empties it, Append adds a line, ReplaceLast replaces the last line.
enum class TStatusMode : int32_t { Clear = 0, Append = 1, ReplaceLast = 2 };

// What a run is doing. Reading (the flash into a file) is the command line's alone.
enum class TStage { Idle, Erasing, Writing, Verifying, Reading };

// What a step came to. Done is the only success; the other kinds say what went wrong and where.
struct TResult {
    enum TKind {
        Done,
        Differed,      // the read-back found another word
        NoReply,       // a command's reply did not come within its limit
        PortNotOpened, // Reason: the device and the system's reason
        Stopped,       // the user ended the run
        NotLoaded,     // refused: no file loaded
        TooLarge,      // refused: an image beyond the bootloader's 16-bit word address
        WrongChip,     // refused: the bootloader names another chip, or none we know
        NotSaved,      // the flash read could not be written to its file
        Surplus,       // a counted reply came with more bytes than its count: no reply of ours
        Flood,         // far more bytes than any reply, without its form: the line floods
        PortGone,      // the port's device went away during the command (unplugged)
    };
    TKind Kind = Done;
    TStage Stage = TStage::Idle;
    // Differed: the word's byte address, the image's word and the chip's.
    uint32_t Address = 0;
    uint16_t Wanted = 0;
    uint16_t Got = 0;
    // NoReply, Surplus, Flood, PortGone: the command's letter, what it does at the kit, how long
    // its reply was awaited, and the bytes of a counted reply.
    char Letter = 0;
    const char *Command = "";
    std::chrono::milliseconds Limit{};
    int Count = 0;
    QString Reason{};
    // What the command gave: the bytes of a counted reply (a signature), or those that came
    // instead.
    QByteArray Data{};

    explicit operator bool() const { return Kind == Done; }
};

class TEngineView {
public:
    virtual ~TEngineView() = default;

    virtual void ShowStatus(const QString &text, TStatusMode mode) = 0;
    // The one progress call: `done` of `total` of the stage. With done 0 the stage begins (its
    // line is added, the bar stands at 0); Idle: nothing under way, the bar back at 0.
    virtual void Report(TStage stage, uint32_t done, uint32_t total) = 0;
    // A failure, once, where it is found (a missing reply, a port that does not open, a refusal);
    // returns once the user has taken note of it.
    virtual void Fail(const TResult &failure) = 0;
    // A programming run's outcome after its read-back (Done: every word matched).
    virtual void Conclude(const TResult &outcome) = 0;
    // False once the user wants the run to end (the window closed, Ctrl+C): the run then sends
    // nothing more and reports nothing more.
    virtual bool KeepGoing() = 0;
    // Waits without using the processor until `descriptor` (a port's, or -1) has input or hangs
    // up, or ms milliseconds pass. Events are handled at least every EventPeriod and whenever
    // EventDescriptor (a display connection's) has input, never on each wake: a reply that is in
    // costs no trip through the event loop. Mouse and keyboard input is handled only with
    // userInput (HandleEvents).
    void Wait(int descriptor, int32_t ms, bool userInput);

    static constexpr int32_t EventPeriod = 10; // ms

protected:
    // The log's side of Report: the stage's line added as it begins, its percentage in place
    // after that; nothing for Idle.
    void LogStage(TStage stage, uint32_t done, uint32_t total);
    virtual int EventDescriptor() const { return -1; }
    // Handles the events that are due; with blockMs, first waits up to that long for one.
    virtual void HandleEvents(bool userInput, int32_t blockMs);

private:
    std::chrono::steady_clock::time_point FLastEvents{};
};

// The log's line for a stage, and the same line with its percentage.
QString StageLine(TStage stage);
QString ProgressLine(TStage stage, uint16_t percent);
// The percentage of done in total, as a run shows it: done * 100 / total, rounded down.
uint16_t Percent(uint32_t done, uint32_t total);

// The text with control characters (C0, DEL, C1) shown as \xNN.
QString Printable(const QString &text);
// A line for those who run the program from a terminal: "bellorin: <text>" on stderr, with
// control characters shown escaped.
void Diagnostic(const QString &text);
