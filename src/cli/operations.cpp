/*
 * Holds the table behind OperationRecords and the functions that word a run's first line. Order
 * matters: TOptions starts out pointing at entry 0, whose null option name keeps it out of the
 * option list, so programming is what a FILE alone means. The headers need the chip's facts, so
 * they can run only once it is identified.
 */
#include "cli/operations.h"

#include "platform/diagnostics.h"
#include "wording/text.h"

namespace {

// Serves as the erase's whole header and as the opening of the other two.
QString On(const THeaderFacts &facts) {
    return QStringLiteral("%1 on %2").arg(Text(facts.Chip.Name), Printable(facts.Device));
}

QString FileHeader(const THeaderFacts &facts) {
    // One arg call takes all four values, so a %1 inside a file name stays text.
    return QStringLiteral("%1: %2 in %3 from %4")
        .arg(On(facts), Text(Counted(facts.Load.DataBytes, "byte")),
             Text(Counted(facts.Load.DataPages(facts.Chip.PageSize), "page")),
             Printable(facts.File));
}

QString ReadHeader(const THeaderFacts &facts) {
    return QStringLiteral("%1: %2 of flash into %3")
        .arg(On(facts), Text(Counted(facts.Chip.FlashSize, "byte")), Printable(facts.Output));
}

const char *const LeftProgramming = "the kit did not say it left programming mode: reset it";

// The fields are given by position, so one inserted in TOperationRecord shifts those after it.
const TOperationRecord Records[]{
    {&Operations::Program, nullptr, "", false, FileHeader, true, "Program send. (%2 s)",
     "program it again", "the kit holds the file; it did not say it left its bootloader: reset it"},
    {&Operations::Read, "read",
     "Saves the whole flash as an Intel HEX file (- for standard output); a cut run leaves no "
     "file.",
     true, ReadHeader, true, "Read into %1. (%2 s)", "", LeftProgramming},
    {&Operations::Verify, "verify",
     "Compares the kit's flash with the file's bytes, without erasing or writing anything.", false,
     FileHeader, true, "The kit holds %1. (%2 s)", "", LeftProgramming},
    {&Operations::Erase, "erase", "Erases the whole flash.", false, On, false, "Erased. (%2 s)",
     "erase it again", LeftProgramming},
};

} // namespace

const std::span<const TOperationRecord> OperationRecords{Records};
