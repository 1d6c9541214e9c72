/*
 * Turns a firmware file's fault, a job's refusal of its file, or the notes on a completed load
 * into English sentences. FileProblem gets the wording from ProblemWords, which hands ELF faults
 * on to ElfProblem and wrong record lengths to RecordLengthWords; it then puts the line's place in
 * front where the fault has one, and passes the whole through Printable. FileRefusal uses
 * FileProblem for a refused file and words the other refusals itself, while FileNotes starts from
 * a load that succeeded. Apart from constant tables nothing is kept between calls, so their order
 * does not matter.
 */
#include "wording/filewords.h"

#include "engine/kittries.h"
#include "wording/text.h"

#include <array>
#include <utility>

namespace {

#ifdef _WIN32
// The command that the ElfFile message tells the user to type. It goes into the sentence as it
// stands, so it has to be the name by which the command line program is started on this platform.
constexpr const char *CommandLine = "bellorin-cli";
#else
constexpr const char *CommandLine = "bellorin";
#endif

// Six digits, because avr-gcc's ELF files place the EEPROM from 0x810000 and the fuses, lock bits
// and signature above it, beyond what four digits can show.
std::string Address(uint32_t address) {
    return "0x" + Hex(address, 6);
}

// The name for the converted file: the suffix replaced by .hex, but never the file itself.
std::string HexName(std::string_view fileName) {
    // Both separators count on every platform, so a path written the Windows way is also split
    // correctly.
    const size_t slash = fileName.find_last_of("/\\");
    const size_t dot = fileName.rfind('.');
    // A dot starts a suffix only if it follows the last separator and has something after it.
    // "a.b/blink" therefore has none and becomes "a.b/blink.hex", where cutting at the dot would
    // have given "a.hex".
    const bool suffix = dot != std::string_view::npos &&
                        (slash == std::string_view::npos || dot > slash) &&
                        dot + 1 < fileName.size();
    const std::string name = std::string(suffix ? fileName.substr(0, dot) : fileName) + ".hex";
    // Compared in lower case, since a file system that ignores case takes both spellings for one
    // file: "blink.HEX" would give "blink.hex", so it becomes "blink.HEX.hex" instead.
    return Lower(name) == Lower(fileName) ? std::string(fileName) + ".hex" : name;
}

// A machine without a known name comes back as null and is told by its number alone; the test has
// to come before the name is used as text. A known one keeps its number beside the name.
std::string MachineWords(uint32_t machine) {
    const char *name = ElfMachineName(machine);
    return name == nullptr ? Format("ELF machine %1", {std::to_string(machine)})
                           : Format("%1 (ELF machine %2)", {name, std::to_string(machine)});
}

// What elf.Value means depends on the problem: the machine, the file's type or the size of a
// program header. A case added here has to read the fields as the code that reports the fault
// fills them.
std::string ElfProblem(std::string_view file, const TElfFault &elf) {
    const std::string name(file);
    switch (elf.Problem) {
    case TElfProblem::CutHeader:
        return Format("%1: the file is cut short: an ELF header takes %2 bytes, the file has %3",
                      {name, std::to_string(elf.Needed), std::to_string(elf.Size)});
    case TElfProblem::BadIdent:
        return name + ": a damaged ELF file: its identification is no ELF file's";
    case TElfProblem::Class64:
        return name + " is a 64-bit ELF file, not an AVR program: build it with avr-gcc";
    case TElfProblem::BigEndian:
        return name + " is a big-endian ELF file, not an AVR program: build it with avr-gcc";
    case TElfProblem::NotAvr:
        return Format("%1 is built for %2, not for the AVR: build it with avr-gcc",
                      {name, MachineWords(elf.Value)});
    case TElfProblem::NotProgram:
        // Type 1 is ELF's relocatable file, what "avr-gcc -c" leaves behind, so the missing step
        // can be named. Other types, such as 3 for a shared object, are told by number.
        return elf.Value == 1 ? name + " is an object file, not a linked program: link it with "
                                       "avr-gcc first"
                              : Format("%1 is no linked program (ELF type %2)",
                                       {name, std::to_string(elf.Value)});
    case TElfProblem::NoProgramHeaders:
        return name + " has no program headers: nothing says what to load";
    case TElfProblem::BadHeaderSize:
        // 32 bytes is the size of a program header in a 32-bit ELF file; 64-bit files have a
        // message of their own above.
        return Format("%1: a damaged ELF header: program headers of %2 bytes, not 32",
                      {name, std::to_string(elf.Value)});
    case TElfProblem::CutProgramHeaders:
        return Format("%1: the file is cut short: its program headers end at byte %2, the file "
                      "has %3",
                      {name, std::to_string(elf.Needed), std::to_string(elf.Size)});
    case TElfProblem::CutSegment:
        return Format("%1: the file is cut short: segment %2 ends at byte %3, the file has %4",
                      {name, std::to_string(elf.Segment), std::to_string(elf.Needed),
                       std::to_string(elf.Size)});
    case TElfProblem::OutOfRange:
        return Format("%1: segment %2 loads at %3 to %4, outside the flash, EEPROM, fuses, lock "
                      "bits and signature",
                      {name, std::to_string(elf.Segment), Address(elf.Start), Address(elf.End)});
    case TElfProblem::Overlap:
        return Format("%1: segments %2 and %3 both load %4 to %5",
                      {name, std::to_string(elf.Other), std::to_string(elf.Segment),
                       Address(elf.Start), Address(elf.End)});
    case TElfProblem::None:
        break;
    }
    // The switch has no default, so a compiler that checks enumerations can warn when a new
    // problem has no case.
    return {};
}

// An address record's name, and the counts its type takes.
std::string RecordLengthWords(int type, int count) {
    static const std::array<std::pair<const char *, const char *>, 4> Records{{
        {"an extended segment address record", "2"},
        {"a start segment address record", "4"},
        {"an extended linear address record", "2"},
        {"a start linear address record", "2 or 4"},
    }};
    // The table starts at type 2, and the index is not checked, so the type must be 2 to 5. Type 4
    // takes entry 2: with 3 bytes it reads "an extended linear address record (type 04) of 3
    // bytes, not 2".
    const auto &[name, counts] = Records[size_t(type - 2)];
    return Format("%1 (type %2) of %3, not %4",
                  {name, Hex(uint32_t(type), 2), Counted(size_t(count), "byte"), counts});
}

// What follows a record's checksum: a colon starts another record.
std::string JunkWords(char junk) {
    // The view covers the parameter's single byte, which no zero follows, hence the explicit
    // length of 1.
    return junk == ':' ? "another record (':')"
                       : Format("'%1'", {FromLatin1(std::string_view(&junk, 1))});
}

// The problem itself, with the file's name where it is a problem of the whole file.
std::string ProblemWords(const THexFault &fault, const std::string &name) {
    switch (fault.Problem) {
    case THexProblem::Unreadable:
        return fault.Reason.empty() ? "cannot open " + name
                                    : Format("cannot open %1: %2", {name, fault.Reason});
    case THexProblem::NotANumber:
        // An empty field means that the line ended before its digits; quoting it would show only
        // ''.
        return fault.Field.empty() ? "the line is cut short: an empty hex field"
                                   : Format("'%1' is not a hex number", {FromLatin1(fault.Field)});
    case THexProblem::NoRecordStart:
        return "no record start (':')";
    case THexProblem::Checksum:
        return Format("checksum is 0x%1, should be 0x%2",
                      {Hex(fault.Checksum, 2), Hex(fault.WantedChecksum, 2)});
    case THexProblem::CutShort:
        return "the line is cut short";
    case THexProblem::TrailingJunk:
        return JunkWords(fault.Junk) + " after the record's checksum";
    case THexProblem::Above64K:
        return Format("address above 64 KiB (extended linear address 0x%1)",
                      {Hex(fault.LinearAddress, 4)});
    case THexProblem::AfterEnd:
        return Format("a record after the end-of-file record at line %1: two files joined?",
                      {std::to_string(fault.EndLine)});
    case THexProblem::RecordLength:
        return RecordLengthWords(fault.RecordType, fault.Count);
    case THexProblem::UnknownType:
        return Format("record type %1, which Intel HEX does not define (00 to 05)",
                      {Hex(uint32_t(fault.RecordType), 2)});
    case THexProblem::NoEndRecord:
        return name + ": no end-of-file record: the file is cut short, or no Intel HEX file";
    case THexProblem::ElfFile:
        return Format("%1 is an ELF file, and the window reads Intel HEX only: program it with "
                      "%2 %1",
                      {name, CommandLine});
    case THexProblem::ElfRefused:
        return ElfProblem(name, fault.Elf);
    case THexProblem::BinaryFile:
        // The two names are objcopy's input and output. HexName keeps them different, as equal
        // names would have the command overwrite the image it reads.
        return Format("%1 is a binary image, not Intel HEX: make one with avr-objcopy -I binary "
                      "-O ihex %1 %2",
                      {name, HexName(name)});
    case THexProblem::Utf16Text:
        return name + ": saved as UTF-16 text: save it as plain ASCII";
    case THexProblem::Utf32Text:
        return name + ": saved as UTF-32 text: save it as plain ASCII";
    case THexProblem::Utf8Bom:
        return name + ": saved as UTF-8 text with a byte order mark: save it as plain ASCII";
    }
    // Each case above returns, so only a kind without a case gets here.
    return {};
}

// "file:line", and the column where the problem has one.
std::string LinePlace(const THexFault &fault, const std::string &name) {
    const std::string place = name + ":" + std::to_string(fault.Line);
    return fault.Column == 0 ? place : place + ":" + std::to_string(fault.Column);
}

} // namespace

std::string FileProblem(const THexFault &fault, std::string_view fileName) {
    const std::string name(fileName);
    const std::string words = ProblemWords(fault, name);
    return Printable(fault.Line == 0 || fault.Problem == THexProblem::Unreadable
                         ? words
                         : LinePlace(fault, name) + ": " + words);
}

std::vector<std::string> FileNotes(const THexLoad &load, std::string_view fileName) {
    // Needed before held.back() below, which must not be called on an empty vector.
    if (load.Unwritten.empty())
        return {};
    // Indexed by the number of the memory, so the order must follow that enumeration; entry 0 has
    // no words.
    static const std::array<const char *, 5> Contents{"", "EEPROM data", "fuse settings",
                                                      "lock bits", "chip signature"};
    std::vector<std::string> held;
    for (const TUnwritten &unwritten : load.Unwritten)
        held.push_back(Counted(unwritten.Bytes, "byte") + " of " +
                       Contents[size_t(unwritten.Memory)]);
    // The last item is taken off before the rest is joined, so that "and" stands before it: three
    // items read "a, b and c", two "a and b", and one stands alone.
    const std::string last = held.back();
    held.pop_back();
    const std::string all = held.empty() ? last : Join(held, ", ") + " and " + last;
    return {Printable(
        Format("%1 %2 %3, which bellorin does not write",
               {std::string(fileName), load.DataBytes > 0 ? "also holds" : "holds", all}))};
}

std::string FileRefusal(const TFileRefusal &refusal, std::string_view fileName) {
    // Either separator ends the folder part: "fw/blink.hex" and "fw\blink.hex" both give
    // "blink.hex".
    const size_t slash = fileName.find_last_of("/\\");
    const std::string name(slash == std::string_view::npos ? fileName : fileName.substr(slash + 1));
    // Every lambda has to return std::string, as std::visit wants one type from all of them; that
    // is why the fixed sentence is wrapped too. A kind of refusal without a lambda does not
    // compile.
    return std::visit(
        TOverloaded{
            [&](const TFileRefused &refused) { return FileProblem(refused.Fault, fileName); },
            [&](const TNoData &) { return name + " holds no data: there is nothing to flash."; },
            [](const TTooLarge &) { return std::string("The firmware is larger than 64 KiB."); },
            [&](const TBeyondFlash &beyond) {
                return Format("%1 is %2 bytes, larger than the %3's flash of %4 bytes.",
                              {name, std::to_string(beyond.Size), std::string(beyond.Chip.Name),
                               std::to_string(beyond.Chip.FlashSize)});
            }},
        refusal);
}
