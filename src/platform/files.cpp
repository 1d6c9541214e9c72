/*
 * Reads files whole under a size limit, hashes bytes, and puts text on standard output or into a
 * file. For a file, Open resolves the name into FTarget and makes an empty temporary next to it;
 * Write fills that temporary and renames it over the target. FTemporary stays set until the rename
 * has succeeded, and the destructor deletes whatever it still names. A named file therefore needs
 * a successful Open before its one Write.
 */
#include "platform/files.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr qint64 MaxFileSize = 64 * 1024 * 1024;

} // namespace

std::optional<TBytes> ReadFileBytes(const QString &fileName, QString &reason) {
    const QFileInfo info(fileName);
    reason.clear();
    // A missing file passes both checks, its size being 0, and gets its reason from the failed
    // open below.
    if (info.exists() && !info.isFile())
        reason = QStringLiteral("not a regular file");
    else if (info.size() > MaxFileSize)
        reason = QStringLiteral("larger than 64 MiB");
    QFile file(fileName);
    QByteArray bytes;
    if (reason.isEmpty() && file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    if (reason.isEmpty() && file.error() != QFileDevice::NoError)
        reason = file.errorString();
    // One that grew meanwhile.
    if (reason.isEmpty() && bytes.size() > MaxFileSize)
        reason = QStringLiteral("larger than 64 MiB");
    if (!reason.isEmpty())
        return std::nullopt;
    return TBytes(bytes.begin(), bytes.end());
}

QString Sha256Hex(const TBytes &bytes) {
    // Wraps the caller's bytes without copying them, which holds because the hash is finished
    // before this returns.
    const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char *>(bytes.data()),
                                                    qsizetype(bytes.size()));
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

namespace {

// The reason the system gives for errno.
QString SystemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QString WriteStandardOutput(const std::string &text) {
    // Cleared first so that a stale errno is not reported; a failure that sets none becomes EIO.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
        return {};
    return SystemReason(errno != 0 ? errno : EIO);
}

#ifdef Q_OS_UNIX
mode_t CurrentUmask() {
    // The mask can only be read by setting it, so the second call puts the old one back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}
#endif

} // namespace

THexOutput::THexOutput(QString name) : FName(std::move(name)) {}

THexOutput::~THexOutput() {
#ifdef Q_OS_UNIX
    if (FFd >= 0)
        ::close(FFd);
    if (!FTemporary.isEmpty())
        ::unlink(FTemporary.constData());
#else
    if (!FTemporary.isEmpty())
        QFile::remove(QFile::decodeName(FTemporary));
#endif
}

namespace {

// The file a name stands for: its links followed, as cp follows them, also to a file that does
// not exist yet; empty when they loop.
QString LinkedFile(const QString &name) {
    constexpr int MostLinks = 40; // as the system's own limit (ELOOP)
    QFileInfo file(name);
    for (int links = 0; file.isSymLink(); ++links) {
        // A chain of 40 links still resolves; one more gives the empty name that Open reports.
        if (links == MostLinks)
            return {};
        file.setFile(file.symLinkTarget());
    }
    return file.absoluteFilePath();
}

} // namespace

QString THexOutput::Open() {
    if (IsStandardOutput())
        return {};
    // A link is followed: the file it names takes the flash, and the link stays.
    FTarget = LinkedFile(FName);
    if (FTarget.isEmpty())
        return QStringLiteral("too many levels of symbolic links");
    const QFileInfo target(FTarget);
    if (target.exists() && !target.isFile())
        return target.isDir() ? QStringLiteral("a folder, not a file")
                              : QStringLiteral("not a regular file");
    return OpenBeside();
}

QString THexOutput::Write(const std::string &text) {
    return IsStandardOutput() ? WriteStandardOutput(text) : WriteBeside(text);
}

#ifdef Q_OS_UNIX
// A file that exists keeps its mode; one that is new gets the one the umask gives.
QString THexOutput::OpenBeside() {
    const QByteArray target = QFile::encodeName(FTarget);
    struct stat existing {};
    // With a umask of 022, a new file gets 0666 & ~022 = 0644.
    mode_t mode = 0666 & ~CurrentUmask();
    if (::stat(target.constData(), &existing) == 0) {
        // Renaming needs no write permission on the target itself, so this probe is what refuses a
        // read-only file. Without O_TRUNC it leaves the contents alone.
        const int probe = ::open(target.constData(), O_WRONLY | O_CLOEXEC);
        if (probe < 0)
            return SystemReason(errno);
        ::close(probe);
        mode = existing.st_mode & 07777;
    }
    // The same folder keeps the rename within one file system. mkstemp fills in the X's in place
    // and creates the file with mode 0600, hence the fchmod below.
    QByteArray temporary = target + ".XXXXXX";
    FFd = ::mkstemp(temporary.data());
    if (FFd < 0)
        return QStringLiteral("cannot make a file beside it in %1: %2")
            .arg(QFileInfo(FTarget).path(), SystemReason(errno));
    FTemporary = temporary;
    ::fchmod(FFd, mode);
    return {};
}

QString THexOutput::WriteBeside(const std::string &text) {
    for (size_t at = 0; at < text.size();) {
        // A write may take only part: if 60 of 100 bytes go out, the next round asks for the
        // remaining 40.
        const ssize_t n = ::write(FFd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return SystemReason(n < 0 ? errno : EIO);
        at += size_t(n);
    }
    // The data is synced before the name points to it. The exchange leaves -1 even when close
    // fails, so the destructor cannot close the descriptor twice.
    if (::fsync(FFd) != 0 || ::close(std::exchange(FFd, -1)) != 0 ||
        ::rename(FTemporary.constData(), QFile::encodeName(FTarget).constData()) != 0)
        return SystemReason(errno);
    FTemporary.clear();
    return {};
}
#else
QString THexOutput::OpenBeside() {
    QFile temporary(FTarget + QStringLiteral(".part"));
    // NewOnly fails if the name is taken, and FTemporary is not yet set then, so a file already
    // there is neither overwritten nor deleted.
    if (!temporary.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return temporary.errorString();
    FTemporary = QFile::encodeName(temporary.fileName());
    return {};
}

QString THexOutput::WriteBeside(const std::string &text) {
    QFile temporary(QFile::decodeName(FTemporary));
    if (!temporary.open(QIODevice::WriteOnly) ||
        temporary.write(text.data(), qint64(text.size())) != qint64(text.size()) ||
        !temporary.flush())
        return temporary.errorString();
    temporary.close();
    // QFile::rename does not replace an existing file, so the target has to go first.
    if ((QFile::exists(FTarget) && !QFile::remove(FTarget)) ||
        !QFile::rename(temporary.fileName(), FTarget))
        return temporary.errorString();
    FTemporary.clear();
    return {};
}
#endif
