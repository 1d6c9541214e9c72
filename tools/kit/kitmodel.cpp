/*
 * Models the bootloader as a state machine fed one byte at a time, with no clock, thread or lock
 * of its own: the caller passes in the time and does the waiting. Receive gathers bytes until
 * CommandLength says a command is complete, then Execute logs it, lets Obey change the flash, page
 * buffer and word address, and applies a planned misdeed to the outcome. Deliver then turns the
 * reply into timed deliveries. The word address is shared by loading, writing and reading, so the
 * order of commands matters.
 */
#include "kitmodel.h"

#include <algorithm>
#include <utility>

namespace {

using namespace std::chrono_literals;
using TTime = TKitModel::TTime;

constexpr TTime PageTime = 4500us;
// Ten bits on the line for each byte: a start bit, eight data bits and a stop bit.
constexpr int64_t BytesPerSecond = 19200 / 10;

struct TChipModel {
    int FlashSize;
    int PageSize;
    TKitBytes Signature;
    char DeviceCode; // AVR109's (AVR910's) code of the chip, as avrdude knows it
};

TChipModel Model(TChip chip) {
    switch (chip) {
    case TChip::Mega8:
        return {8 * 1024, 64, "\x1E\x93\x07", 0x76};
    case TChip::Mega16:
        return {16 * 1024, 128, "\x1E\x94\x03", 0x74};
    case TChip::Mega32:
        break;
    }
    return {32 * 1024, 128, "\x1E\x95\x02", 0x72};
}

// Whatever the kit ran before: anything but erased flash.
TKitBytes OlderProgram(int size) {
    TKitBytes flash(size_t(size), '\0');
    for (int i = 0; i < size; ++i)
        flash[size_t(i)] = char(i * 37 + 11);
    return flash;
}

// How many bytes follow the letter. Obey reads its arguments unchecked, so a command that uses
// them must have its count here.
int ArgumentBytes(char letter, bool avr109) {
    switch (letter) {
    case 'A':
    case 'X':
        return 2;
    case 'c':
    case 'C':
        return 1;
    case 'y': // AVR109's "clear LED" names the LED; the kit's own "y" takes nothing
    case 'x':
    case 'T':
        return avr109 ? 1 : 0;
    default:
        return 0;
    }
}

// Multiplies before dividing, so that only the total is rounded: one byte takes 520833 ns, two
// take 1041666 ns.
TTime WireTime(size_t bytes) {
    return TTime(int64_t(bytes) * 1'000'000'000 / BytesPerSecond);
}

const TKitBytes Cr = "\r";
const TKitBytes Unknown = "?";

} // namespace

// A byte ready after the line has gone quiet starts a new burst at that moment; an earlier one
// queues behind the bytes still passing. Counting from the burst's anchor keeps rounding from
// adding up over a long burst.
TTime TKitModel::TWire::Pass(TTime ready) {
    if (ready > End()) {
        FAnchor = ready;
        FBytes = 0;
    }
    ++FBytes;
    return End();
}

TTime TKitModel::TWire::End() const {
    return FAnchor + WireTime(size_t(FBytes));
}

TKitModel::TKitModel(TChip chip, const TKitLink &link)
    : FChip(chip), FPageSize(Model(chip).PageSize), FLink(link),
      FFlash(OlderProgram(Model(chip).FlashSize)), FPageBuffer(size_t(FPageSize), char(0xFF)) {}

void TKitModel::AddMisdeed(const TKitMisdeed &misdeed) {
    FMisdeeds.push_back(misdeed);
}

void TKitModel::AddBadWord(uint32_t word, uint16_t mask) {
    FBadWords[word] = mask;
}

// The log, the misdeeds and their counts stay, so an n-th command is counted across resets.
void TKitModel::Reset() {
    FApplication = false;
    FSelected = false;
    FAddress = 0;
    FPending.clear();
    std::fill(FPageBuffer.begin(), FPageBuffer.end(), char(0xFF));
}

// The application, once it runs, ignores the line.
TKitModel::TResponse TKitModel::Receive(uint8_t byte, TTime now) {
    ++FBytesIn;
    const TTime arrival = FLink.Paced ? FInWire.Pass(now) : now;
    if (FApplication)
        return {.Busy = now};
    FPending += char(byte);
    if (int(FPending.size()) < CommandLength())
        return {.Busy = now};
    // FPending is emptied as the command is handed over, so the next byte begins a new one.
    return Execute(std::exchange(FPending, TKitBytes()), arrival, now);
}

// The bytes of the command that FPending begins, as far as its bytes so far tell.
int TKitModel::CommandLength() const {
    const char letter = FPending[0];
    if (FLink.BlockSize == 0 || (letter != 'B' && letter != 'g'))
        return 1 + ArgumentBytes(letter, FLink.BlockSize > 0);
    // The size is not known yet; 4 exceeds what is pending, so Receive goes on waiting.
    if (FPending.size() < 3)
        return 4;
    // The size comes high byte first: "B", 0x00, 0x80, "F" announces 128 data bytes, 132 in all.
    const int size = uint8_t(FPending[1]) << 8 | uint8_t(FPending[2]);
    return 4 + (letter == 'B' ? size : 0);
}

TKitModel::TResponse TKitModel::Execute(const TKitBytes &command, TTime arrival, TTime now) {
    FLog.push_back(command);
    const std::optional<TKitMisdeed> misdeed = MisdeedFor(command[0]);
    // Kept so that an ignored command can be undone. Only the flash is put back: the address and
    // page buffer stay as Obey left them.
    const TKitBytes flash = FFlash;
    TTime busy{};
    TKitBytes reply = Obey(command, busy);
    if (misdeed && misdeed->Ignore)
        FFlash = flash;
    FBusyTime += busy;
    // Counted from the proper reply, before a misdeed alters or delays it.
    FLeastTime += Least(command, reply, busy);
    // Without pacing the chip's busy time is only counted, not waited for.
    TTime ready = (FLink.Paced ? arrival + busy : now) + FLink.ChipTime;
    if (misdeed) {
        // An empty Reply replaces the proper one with silence, while an unset Reply keeps it;
        // Extra follows in both cases.
        reply = misdeed->Reply.value_or(reply) + misdeed->Extra;
        ready += misdeed->Late;
    }
    TResponse response{.Deliveries = Deliver(reply, ready), .Busy = ready};
    if (!response.Deliveries.empty())
        response.Busy = std::max(ready, response.Deliveries.back().Due);
    response.Vanish = misdeed && misdeed->Vanish;
    return response;
}

// Carries out one command on the flash model; gives the proper reply and the time it takes.
TKitBytes TKitModel::Obey(const TKitBytes &command, TTime &busy) {
    if (FLink.BlockSize > 0)
        if (const std::optional<TKitBytes> reply = ObeyAvr109(command))
            return *reply;
    const auto arg = [&command](size_t i) { return uint8_t(command[i]); };
    // The address counts words and the buffer holds one page: with 64-byte pages, address 33 gives
    // word 1, byte 2.
    const size_t word = size_t(2 * (FAddress % (FPageSize / 2)));
    switch (command[0]) {
    case 'A':
        FAddress = uint16_t(arg(1) << 8 | arg(2));
        break;
    case 'c':
        FPageBuffer[word] = char(arg(1));
        break;
    case 'C':
        // The high byte ends the word and moves the address on, so "c" must come before "C". After
        // a full page the address is already in the next one, and "A" must set it back before "m".
        FPageBuffer[word + 1] = char(arg(1));
        ++FAddress;
        break;
    case 'm':
        WritePage(FAddress);
        busy = PageTime;
        break;
    case 'e':
        // An erase without the device selected is still answered with CR, but changes nothing.
        if (FLink.SelectDevice && !FSelected)
            break;
        std::fill(FFlash.begin(), FFlash.end(), char(0xFF));
        busy = PageTime * int64_t(FFlash.size() / size_t(FPageSize));
        break;
    case 'R': {
        const size_t at = size_t(2 * FAddress) % FFlash.size();
        ++FAddress;
        // High byte first, though flash holds the low byte first.
        return {FFlash[at + 1], FFlash[at]};
    }
    case 's':
        return Model(FChip).Signature;
    case 'b':
        if (FLink.BlockSize == 0)
            return Unknown;
        return {'Y', char(FLink.BlockSize >> 8), char(FLink.BlockSize)};
    case 'B':
        return LoadBlock(command, busy);
    case 'g':
        return ReadBlock(command);
    case 'y':
        if (FLink.BlockSize > 0)
            break;
        FApplication = true;
        return {};
    case 'E':
        if (FLink.BlockSize == 0)
            return Unknown;
        FApplication = true;
        break;
    case 'D':
    case 'I':
    case 'f':
    case 'X':
        break;
    default:
        return Unknown;
    }
    return Cr;
}

// The commands only an AVR109 bootloader knows; nothing for the others.
std::optional<TKitBytes> TKitModel::ObeyAvr109(const TKitBytes &command) {
    const TChipModel model = Model(FChip);
    switch (command[0]) {
    case 'S':
        return "AVRBOOT";
    case 'V':
    case 'v':
        return "10";
    case 'p':
        return "S";
    case 'a':
        return "Y";
    case 't':
        return TKitBytes{model.DeviceCode, '\0'};
    case 'T':
        FSelected = command[1] == model.DeviceCode;
        return Cr;
    case 'P':
    case 'L':
    case 'x':
        return Cr;
    case 's':
        return TKitBytes(model.Signature.rbegin(), model.Signature.rend());
    default:
        return std::nullopt;
    }
}

// A block of another memory than the flash ("E": EEPROM) is none of the kit's business.
TKitBytes TKitModel::LoadBlock(const TKitBytes &command, TTime &busy) {
    if (FLink.BlockSize == 0 || command[3] != 'F')
        return Unknown;
    if (FLink.SelectDevice && !FSelected)
        return TKitBytes(1, '\0');
    // The loop moves FAddress past the block: 64 bytes from word 0 leave it at 32, already the
    // next page of a Mega8.
    const uint16_t first = FAddress;
    for (size_t at = 4; at + 1 < command.size(); at += 2) {
        const size_t word = size_t(2 * (FAddress % (FPageSize / 2)));
        FPageBuffer[word] = command[at];
        FPageBuffer[word + 1] = command[at + 1];
        ++FAddress;
    }
    WritePage(first);
    busy = PageTime;
    return Cr;
}

TKitBytes TKitModel::ReadBlock(const TKitBytes &command) {
    if (FLink.BlockSize == 0 || command[3] != 'F')
        return Unknown;
    const int size = uint8_t(command[1]) << 8 | uint8_t(command[2]);
    TKitBytes bytes(size_t(size), '\0');
    for (int i = 0; i < size; ++i)
        bytes[size_t(i)] = FFlash[size_t(2 * FAddress + i) % FFlash.size()];
    FAddress = uint16_t(FAddress + size / 2);
    return bytes;
}

void TKitModel::WritePage(uint16_t wordAddress) {
    const size_t start = size_t(2 * (wordAddress & ~(FPageSize / 2 - 1))) % FFlash.size();
    // Programming can only clear bits: 0xF0 in flash and 0x3C in the buffer give 0x30. Bytes not
    // loaded are 0xFF and leave the flash as it was.
    for (size_t i = 0; i < size_t(FPageSize); ++i)
        FFlash[start + i] = char(FFlash[start + i] & FPageBuffer[i]);
    for (size_t i = 0; i < size_t(FPageSize); i += 2) {
        const auto bad = FBadWords.find(uint32_t(start + i) / 2);
        if (bad == FBadWords.end())
            continue;
        FFlash[start + i] = char(FFlash[start + i] ^ (bad->second & 0xFF));
        FFlash[start + i + 1] = char(FFlash[start + i + 1] ^ (bad->second >> 8));
    }
    std::fill(FPageBuffer.begin(), FPageBuffer.end(), char(0xFF));
}

// Must run once per command, as it advances the counts. FSeen[0] counts all commands; a zero
// Letter or Nth matches any, and the first match in the order added wins.
std::optional<TKitMisdeed> TKitModel::MisdeedFor(char letter) {
    const int all = ++FSeen[0];
    const int same = ++FSeen[letter];
    for (const TKitMisdeed &misdeed : FMisdeeds)
        if ((misdeed.Letter == 0 || misdeed.Letter == letter) &&
            (misdeed.Nth == 0 || misdeed.Nth == (misdeed.Letter == 0 ? all : same)))
            return misdeed;
    return std::nullopt;
}

TTime TKitModel::Least(const TKitBytes &command, const TKitBytes &reply, TTime busy) const {
    const TTime least = WireTime(command.size() + reply.size()) + FLink.ChipTime + busy;
    if (reply.empty() || FLink.UsbPeriod == TTime::zero())
        return least;
    // Rounds up to whole periods, as the reply reaches the host only at the end of one.
    const auto periods = (least + FLink.UsbPeriod - TTime(1)) / FLink.UsbPeriod;
    return periods * FLink.UsbPeriod;
}

// When a byte that left the kit at `sent` reaches the host.
TTime TKitModel::HandedOver(TTime sent) const {
    if (FLink.UsbPeriod == TTime::zero())
        return sent;
    // Rounds up, and a byte sent exactly on a boundary is not held: with a 16 ms period, 16 ms
    // stays 16 and 17 ms becomes 32.
    const auto periods = (sent + FLink.UsbPeriod - TTime(1)) / FLink.UsbPeriod;
    return periods * FLink.UsbPeriod;
}

// The reply's bytes, each going out when due; those that reach the host together, together.
std::vector<TKitModel::TDelivery> TKitModel::Deliver(const TKitBytes &bytes, TTime ready) {
    std::vector<TDelivery> deliveries;
    for (const char byte : bytes) {
        // Paced with a 1 ms period, three bytes ready at 0 on a quiet line leave at about 0.52,
        // 1.04 and 1.56 ms, so one is due at 1 ms and two together at 2 ms.
        const TTime due = HandedOver(FLink.Paced ? FOutWire.Pass(ready) : ready);
        if (deliveries.empty() || deliveries.back().Due != due)
            deliveries.push_back({{}, due});
        deliveries.back().Bytes += byte;
    }
    return deliveries;
}
