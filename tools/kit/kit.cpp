#include "kit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

void Check(bool ok, const char *what) {
    if (!ok)
        throw std::runtime_error(std::string("kit: ") + what + ": " + std::strerror(errno));
}

void CloseFd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

QByteArray Bytes(const TKitBytes &bytes) {
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

} // namespace

TKit::TKit(TChip chip, bool paced) : TKit(chip, TKitLink{.Paced = paced}) {}

TKit::TKit(TChip chip, const TKitLink &link) : FStart(TClock::now()), FModel(chip, link) {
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

void TKit::AddMisdeed(const TKitMisdeed &misdeed) {
    const std::lock_guard lock(FMutex);
    FModel.AddMisdeed(misdeed);
}

void TKit::AddBadWord(uint32_t word, uint16_t mask) {
    const std::lock_guard lock(FMutex);
    FModel.AddBadWord(word, mask);
}

void TKit::Send(const QByteArray &bytes) {
    const std::lock_guard lock(FMutex);
    Write({bytes.constData(), size_t(bytes.size())});
}

void TKit::Reset() {
    const std::lock_guard lock(FMutex);
    FModel.Reset();
}

bool TKit::ApplicationRunning() const {
    const std::lock_guard lock(FMutex);
    return FModel.ApplicationRunning();
}

// Copies of their own: the kit's thread goes on changing its log and its flash.
QList<QByteArray> TKit::Log() const {
    const std::lock_guard lock(FMutex);
    QList<QByteArray> log;
    log.reserve(qsizetype(FModel.Log().size()));
    for (const TKitBytes &command : FModel.Log())
        log.append(Bytes(command));
    return log;
}

QByteArray TKit::Flash() const {
    const std::lock_guard lock(FMutex);
    return Bytes(FModel.Flash());
}

int64_t TKit::BytesIn() const {
    const std::lock_guard lock(FMutex);
    return FModel.BytesIn();
}

int64_t TKit::BytesOut() const {
    const std::lock_guard lock(FMutex);
    return FModel.BytesOut();
}

TKit::TClock::duration TKit::BusyTime() const {
    const std::lock_guard lock(FMutex);
    return FModel.BusyTime();
}

TKit::TClock::duration TKit::LeastTime() const {
    const std::lock_guard lock(FMutex);
    return FModel.LeastTime();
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
        for (ssize_t i = 0; i < count; ++i)
            if (!Take(uint8_t(bytes[i]), now))
                return;
    }
}

// One byte to the model, and its replies out as they are due; false once the kit has stopped or
// vanished.
bool TKit::Take(uint8_t byte, TClock::time_point now) {
    TKitModel::TResponse response;
    {
        // Locked, as Reset and the faults come from other threads.
        const std::lock_guard lock(FMutex);
        response = FModel.Receive(byte, now - FStart);
    }
    for (const TKitModel::TDelivery &delivery : response.Deliveries) {
        if (!WaitUntil(FStart + delivery.Due))
            return false;
        const std::lock_guard lock(FMutex);
        Write(delivery.Bytes);
    }
    if (!WaitUntil(FStart + response.Busy))
        return false;
    if (response.Vanish) {
        CloseEnds();
        return false;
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
void TKit::Write(std::string_view bytes) {
    if (FMaster < 0 || bytes.empty())
        return;
    const ssize_t written = ::write(FMaster, bytes.data(), bytes.size());
    if (written > 0)
        FModel.CountOut(written);
}

void TKit::CloseEnds() {
    const std::lock_guard lock(FMutex);
    CloseFd(FMaster);
    CloseFd(FSlave);
}
