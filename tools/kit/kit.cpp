#include "kit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using namespace std::chrono_literals;

constexpr auto PageTime = 4500us;
constexpr int64_t BytesPerSecond = 19200 / 10;

struct TChipModel {
    int FlashSize;
    int PageSize;
    QByteArray Signature;
    char DeviceCode; // AVR109's (AVR910's) code of the chip, as avrdude knows it
};

TChipModel Model(TChip chip) {
    switch (chip) {
    case TChip::Mega8:
        return {8 * 1024, 64, QByteArray("\x1E\x93\x07", 3), 0x76};
    case TChip::Mega16:
        return {16 * 1024, 128, QByteArray("\x1E\x94\x03", 3), 0x74};
    case TChip::Mega32:
        break;
    }
    return {32 * 1024, 128, QByteArray("\x1E\x95\x02", 3), 0x72};
}

// Whatever the kit ran before: anything but erased flash.
QByteArray OlderProgram(int size) {
    QByteArray flash(size, '\0');
    for (int i = 0; i < size; ++i)
        flash[i] = char(i * 37 + 11);
    return flash;
}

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

void Check(bool ok, const char *what) {
    if (!ok)
        throw std::runtime_error(std::string("kit: ") + what + ": " + std::strerror(errno));
}

void CloseFd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

TKit::TClock::time_point TKit::TWire::Pass(TClock::time_point ready) {
    if (ready > End()) {
        FAnchor = ready;
        FBytes = 0;
    }
    ++FBytes;
    return End();
}

TKit::TClock::time_point TKit::TWire::End() const {
    return FAnchor + std::chrono::nanoseconds(FBytes * 1'000'000'000 / BytesPerSecond);
}

TKit::TKit(TChip chip, bool paced) : TKit(chip, TKitLink{.Paced = paced}) {}

TKit::TKit(TChip chip, const TKitLink &link)
    : FChip(chip), FPageSize(Model(chip).PageSize), FLink(link), FStart(TClock::now()),
      FFlash(OlderProgram(Model(chip).FlashSize)), FPageBuffer(FPageSize, char(0xFF)) {
    // Close-on-exec: a loader started as a process of its own must not hold the kit's end, or the
    // kit could never vanish for it.
    FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(FMaster >= 0, "posix_openpt");
    Check(::grantpt(FMaster) == 0 && ::unlockpt(FMaster) == 0, "unlockpt");
    // A full line drops bytes, as a real one would, rather than blocking the kit.
    Check(::fcntl(FMaster, F_SETFL, O_NONBLOCK) == 0, "fcntl");
    char name[128];
    Check(::ptsname_r(FMaster, name, sizeof name) == 0, "ptsname_r");
    FDevice = QString::fromLocal8Bit(name);
    // Held open so that the master stays usable while no loader has the port open; never read.
    FSlave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(FSlave >= 0, "open slave");
    termios raw{};
    Check(::tcgetattr(FSlave, &raw) == 0, "tcgetattr");
    ::cfmakeraw(&raw);
    Check(::tcsetattr(FSlave, TCSANOW, &raw) == 0, "tcsetattr");
    Check(::pipe2(FWake, O_CLOEXEC) == 0, "pipe");
    FThread = std::thread([this] { Run(); });
}

TKit::~TKit() {
    const char stop = 0;
    Check(::write(FWake[1], &stop, 1) == 1, "wake");
    FThread.join();
    CloseEnds();
    CloseFd(FWake[0]);
    CloseFd(FWake[1]);
}

void TKit::AddFault(const TKitFault &fault) {
    const std::lock_guard lock(FMutex);
    FFaults.push_back(fault);
}

void TKit::AddBadWord(uint32_t word, uint16_t mask) {
    const std::lock_guard lock(FMutex);
    FBadWords[word] = mask;
}

void TKit::Send(const QByteArray &bytes) {
    const std::lock_guard lock(FMutex);
    Write(bytes);
}

void TKit::Reset() {
    const std::lock_guard lock(FMutex);
    FApplication = false;
    FSelected = false;
    FAddress = 0;
    FPending.clear();
    FPageBuffer.fill(char(0xFF));
}

bool TKit::ApplicationRunning() const {
    const std::lock_guard lock(FMutex);
    return FApplication;
}

// Copies of their own, not shares: the kit's thread goes on changing its log and its flash, and a
// share would be detached there without any ordering with the reader's thread.
QList<QByteArray> TKit::Log() const {
    const std::lock_guard lock(FMutex);
    QList<QByteArray> log;
    log.reserve(FLog.size());
    for (const QByteArray &command : FLog)
        log.append(QByteArray(command.constData(), command.size()));
    return log;
}

QByteArray TKit::Flash() const {
    const std::lock_guard lock(FMutex);
    return QByteArray(FFlash.constData(), FFlash.size());
}

int64_t TKit::BytesIn() const {
    const std::lock_guard lock(FMutex);
    return FBytesIn;
}

int64_t TKit::BytesOut() const {
    const std::lock_guard lock(FMutex);
    return FBytesOut;
}

TKit::TClock::duration TKit::BusyTime() const {
    const std::lock_guard lock(FMutex);
    return FBusyTime;
}

TKit::TClock::duration TKit::LeastTime() const {
    const std::lock_guard lock(FMutex);
    return FLeastTime;
}

void TKit::Run() {
    // Replies leave at their deadlines as closely as the system allows, as a chip's UART sends
    // on time; the default timer slack would make every one of them about 50 us late.
    prctl(PR_SET_TIMERSLACK, 1);
    for (;;) {
        pollfd fds[] = {{FMaster, POLLIN, 0}, {FWake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0)
            return;
        char bytes[256];
        const ssize_t count = ::read(FMaster, bytes, sizeof bytes);
        if (count <= 0)
            continue;
        const TClock::time_point now = TClock::now();
        {
            const std::lock_guard lock(FMutex);
            FBytesIn += count;
        }
        for (ssize_t i = 0; i < count; ++i) {
            const TClock::time_point arrival = FLink.Paced ? FInWire.Pass(now) : now;
            if (!Take(uint8_t(bytes[i]), arrival))
                return;
        }
    }
}

// Gathers a command's bytes; false once the kit has stopped or vanished.
bool TKit::Take(uint8_t byte, TClock::time_point arrival) {
    QByteArray command;
    {
        // Locked, as Reset comes from another thread. The application ignores the line.
        const std::lock_guard lock(FMutex);
        if (FApplication)
            return true;
        FPending += char(byte);
        if (FPending.size() < CommandLength())
            return true;
        command = std::exchange(FPending, QByteArray());
    }
    return Execute(command, arrival);
}

// The bytes of the command that FPending begins, as far as its bytes so far tell. Called with
// FMutex held.
int TKit::CommandLength() const {
    const char letter = FPending[0];
    if (FLink.BlockSize == 0 || (letter != 'B' && letter != 'g'))
        return 1 + ArgumentBytes(letter, FLink.BlockSize > 0);
    if (FPending.size() < 3)
        return 4;
    const int size = uint8_t(FPending[1]) << 8 | uint8_t(FPending[2]);
    return 4 + (letter == 'B' ? size : 0);
}

bool TKit::Execute(const QByteArray &command, TClock::time_point arrival) {
    TClock::duration busy{};
    QByteArray reply;
    std::optional<TKitFault> fault;
    {
        const std::lock_guard lock(FMutex);
        FLog.append(command);
        fault = FaultFor(command[0]);
        const QByteArray flash = FFlash;
        reply = Obey(command, busy);
        if (fault && fault->Ignore)
            FFlash = flash;
        FBusyTime += busy;
        FLeastTime += Least(command, reply, busy);
    }
    TClock::time_point ready = (FLink.Paced ? arrival + busy : TClock::now()) + FLink.ChipTime;
    if (fault) {
        reply = fault->Reply.value_or(reply) + fault->Extra;
        ready += fault->Late;
    }
    if (!Reply(reply, ready))
        return false;
    if (fault && fault->Vanish) {
        CloseEnds();
        return false;
    }
    return true;
}

// Carries out one command on the flash model; gives the proper reply and the time it takes.
QByteArray TKit::Obey(const QByteArray &command, TClock::duration &busy) {
    if (FLink.BlockSize > 0)
        if (const std::optional<QByteArray> reply = ObeyAvr109(command))
            return *reply;
    const auto arg = [&command](int i) { return uint8_t(command[i]); };
    const int word = 2 * (FAddress % (FPageSize / 2));
    switch (command[0]) {
    case 'A':
        FAddress = uint16_t(arg(1) << 8 | arg(2));
        break;
    case 'c':
        FPageBuffer[word] = char(arg(1));
        break;
    case 'C':
        FPageBuffer[word + 1] = char(arg(1));
        ++FAddress;
        break;
    case 'm':
        WritePage(FAddress);
        busy = PageTime;
        break;
    case 'e':
        if (FLink.SelectDevice && !FSelected)
            break;
        FFlash.fill(char(0xFF));
        busy = PageTime * (FFlash.size() / FPageSize);
        break;
    case 'R': {
        const int at = 2 * FAddress % FFlash.size();
        ++FAddress;
        return FFlash.mid(at + 1, 1) + FFlash.mid(at, 1);
    }
    case 's':
        return Model(FChip).Signature;
    case 'b':
        if (FLink.BlockSize == 0)
            return QByteArrayLiteral("?");
        return QByteArray("Y") + char(FLink.BlockSize >> 8) + char(FLink.BlockSize);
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
            return QByteArrayLiteral("?");
        FApplication = true;
        break;
    case 'D':
    case 'I':
    case 'f':
    case 'X':
        break;
    default:
        return QByteArrayLiteral("?");
    }
    return QByteArrayLiteral("\r");
}

// The commands only an AVR109 bootloader knows; nothing for the others.
std::optional<QByteArray> TKit::ObeyAvr109(const QByteArray &command) {
    const TChipModel model = Model(FChip);
    switch (command[0]) {
    case 'S':
        return QByteArrayLiteral("AVRBOOT");
    case 'V':
    case 'v':
        return QByteArrayLiteral("10");
    case 'p':
        return QByteArrayLiteral("S");
    case 'a':
        return QByteArrayLiteral("Y");
    case 't':
        return QByteArray(1, model.DeviceCode) + '\0';
    case 'T':
        FSelected = command[1] == model.DeviceCode;
        return QByteArrayLiteral("\r");
    case 'P':
    case 'L':
    case 'x':
        return QByteArrayLiteral("\r");
    case 's': {
        QByteArray signature = model.Signature;
        std::reverse(signature.begin(), signature.end());
        return signature;
    }
    default:
        return std::nullopt;
    }
}

// A block of another memory than the flash ("E": EEPROM) is none of the kit's business.
QByteArray TKit::LoadBlock(const QByteArray &command, TClock::duration &busy) {
    if (FLink.BlockSize == 0 || command[3] != 'F')
        return QByteArrayLiteral("?");
    if (FLink.SelectDevice && !FSelected)
        return QByteArray(1, '\0');
    const uint16_t first = FAddress;
    for (qsizetype at = 4; at + 1 < command.size(); at += 2) {
        const int word = 2 * (FAddress % (FPageSize / 2));
        FPageBuffer[word] = command[at];
        FPageBuffer[word + 1] = command[at + 1];
        ++FAddress;
    }
    WritePage(first);
    busy = PageTime;
    return QByteArrayLiteral("\r");
}

QByteArray TKit::ReadBlock(const QByteArray &command) {
    if (FLink.BlockSize == 0 || command[3] != 'F')
        return QByteArrayLiteral("?");
    const int size = uint8_t(command[1]) << 8 | uint8_t(command[2]);
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = FFlash[(2 * FAddress + i) % FFlash.size()];
    FAddress = uint16_t(FAddress + size / 2);
    return bytes;
}

void TKit::WritePage(uint16_t wordAddress) {
    const int start = 2 * (wordAddress & ~(FPageSize / 2 - 1)) % FFlash.size();
    for (int i = 0; i < FPageSize; ++i)
        FFlash[start + i] = char(FFlash[start + i] & FPageBuffer[i]);
    for (int i = 0; i < FPageSize; i += 2) {
        const auto bad = FBadWords.find(uint32_t(start + i) / 2);
        if (bad == FBadWords.end())
            continue;
        FFlash[start + i] = char(FFlash[start + i] ^ (bad->second & 0xFF));
        FFlash[start + i + 1] = char(FFlash[start + i + 1] ^ (bad->second >> 8));
    }
    FPageBuffer.fill(char(0xFF));
}

std::optional<TKitFault> TKit::FaultFor(char letter) {
    const int all = ++FSeen[0];
    const int same = ++FSeen[letter];
    for (const TKitFault &fault : FFaults)
        if (fault.Letter == 0 ? fault.Nth == all
                              : fault.Letter == letter && (fault.Nth == same || fault.Nth == 0))
            return fault;
    return std::nullopt;
}

TKit::TClock::duration TKit::Least(const QByteArray &command, const QByteArray &reply,
                                   TClock::duration busy) const {
    const auto wire =
        std::chrono::nanoseconds((command.size() + reply.size()) * 1'000'000'000 / BytesPerSecond);
    const TClock::duration least = wire + FLink.ChipTime + busy;
    if (reply.isEmpty() || FLink.UsbPeriod == TClock::duration::zero())
        return least;
    const auto periods = (least + FLink.UsbPeriod - TClock::duration(1)) / FLink.UsbPeriod;
    return periods * FLink.UsbPeriod;
}

// When a byte that left the kit at `sent` reaches the host.
TKit::TClock::time_point TKit::HandedOver(TClock::time_point sent) const {
    if (FLink.UsbPeriod == TClock::duration::zero())
        return sent;
    const auto periods = (sent - FStart + FLink.UsbPeriod - TClock::duration(1)) / FLink.UsbPeriod;
    return FStart + periods * FLink.UsbPeriod;
}

// Sends a reply once it is due, the bytes that reach the host together in one write; false when
// the kit stops meanwhile.
bool TKit::Reply(const QByteArray &bytes, TClock::time_point ready) {
    if (bytes.isEmpty())
        return WaitUntil(ready);
    std::vector<TClock::time_point> due;
    for (qsizetype i = 0; i < bytes.size(); ++i)
        due.push_back(HandedOver(FLink.Paced ? FOutWire.Pass(ready) : ready));
    for (size_t from = 0, to = 0; from < due.size(); from = to) {
        while (to < due.size() && due[to] == due[from])
            ++to;
        if (!WaitUntil(due[from]))
            return false;
        const std::lock_guard lock(FMutex);
        Write(bytes.mid(qsizetype(from), qsizetype(to - from)));
    }
    return true;
}

bool TKit::WaitUntil(TClock::time_point deadline) const {
    for (;;) {
        const auto left = deadline - TClock::now();
        if (left <= TClock::duration::zero())
            return true;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
        pollfd wake{FWake[0], POLLIN, 0};
        if (::ppoll(&wake, 1, &timeout, nullptr) != 0)
            return false;
    }
}

// Called with FMutex held.
void TKit::Write(const QByteArray &bytes) {
    if (FMaster < 0 || bytes.isEmpty())
        return;
    const ssize_t written = ::write(FMaster, bytes.constData(), size_t(bytes.size()));
    if (written > 0)
        FBytesOut += written;
}

void TKit::CloseEnds() {
    const std::lock_guard lock(FMutex);
    CloseFd(FMaster);
    CloseFd(FSlave);
}
