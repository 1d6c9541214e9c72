#pragma once
// The words for a firmware file's problem and for what it holds beyond the flash, as every face
// but the window says them (the window's boxes have their own): "blink.hex:3: checksum is 0x3F,
// should be 0x40", "blink.elf also holds 12 bytes of EEPROM data, which bellorin does not write".
// What came from outside shows escaped (\x1B), never raw.

#include "engine/channel.h"
#include "engine/hexfile.h"
#include "engine/results.h"

#include <string>
#include <string_view>
#include <vector>

// A file's problem in one line: junk after a checksum also gets its column ("blink.hex:3:44:
// ..."), a malformed field its characters ("blink.hex:2: '0G' is not a hex number"), an unreadable
// file the system's reason.
std::string FileProblem(const THexFault &fault, std::string_view fileName);
// Why a job's file cannot be flashed, in a sentence, as the station and the page say it; the
// file named by its name alone (a path's last part).
std::string FileRefusal(const TFileRefusal &refusal, std::string_view fileName);
// What a completed load has to say beside the image: what an ELF file holds that is not written.
std::vector<std::string> FileNotes(const THexLoad &load, std::string_view fileName);
