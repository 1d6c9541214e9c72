#include "platform/locks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStandardPaths>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#endif

#ifdef Q_OS_UNIX
namespace {

// A process that has ended holds nothing, even while its parent has not yet taken note of its end
// (a zombie, whose pid still exists).
bool ProcessEnded(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false; // no way to tell: as if it lived
    // The state follows the name in parentheses, which may hold any character.
    const QByteArray fields = stat.readAll();
    const qsizetype state = fields.lastIndexOf(')') + 2;
    return state > 1 && state < fields.size() && (fields[state] == 'Z' || fields[state] == 'X');
}

// The pid on the lock file's first line (the UUCP convention: in ASCII, padded or not); 0 if none.
pid_t LockOwner(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    char *end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 && (*end == '\0' || std::isspace(uchar(*end))) ? pid_t(pid) : 0;
}

// The file named is still the one open: no other program has put its own lock there meanwhile.
bool StillThere(int fd, const QByteArray &name) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(name.constData(), &named) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

// One lock file: taken over (removed) when its owner has ended. A live QLockFile keeps its file
// flocked; other programs leave only their pid. The live owner's pid goes to `owner`.
TLock TakeOver(const QString &path, QString &stuck, pid_t &owner) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return QFileInfo(path).exists() || QFileInfo(path).isSymLink() ? TLock::Unknown
                                                                       : TLock::Free;
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    const pid_t named = LockOwner(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        owner = named;
        return TLock::InUse;
    }
    if (named == 0)
        return TLock::Unknown;
    if (!ProcessEnded(named)) {
        owner = named;
        return TLock::InUse;
    }
    if (!StillThere(fd, name) || ::unlink(name.constData()) == 0 || errno == ENOENT)
        return TLock::Free;
    stuck = QStringLiteral("%1 was left by a program that has ended and cannot be removed: %2")
                .arg(path, qt_error_string(errno));
    return TLock::Stuck;
}

// The lock file's name: "LCK.." and the device's path below /dev, its slashes as "_", as
// QSerialPort names it; programs that follow the convention name it after the device itself.
QStringList LockNames(const QString &device) {
    QStringList names;
    for (const QString &path : {device, QFileInfo(device).canonicalFilePath()}) {
        if (path.isEmpty())
            continue;
        QString name = path.startsWith(QStringLiteral("/dev/")) ? path.mid(5) : path;
        names << QStringLiteral("LCK..") + name.replace(u'/', u'_');
    }
    names.removeDuplicates();
    return names;
}

// Where programs keep those files, each once (/var/lock is often /run/lock); QSerialPort takes
// the first of them it may write to.
QStringList LockDirectories() {
    QStringList directories;
    for (const QString &directory :
         {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"),
          QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"),
          QStringLiteral("/tmp"), QStringLiteral("/var/tmp"), QStringLiteral("/var/lock/lockdev"),
          QStringLiteral("/run/lock"),
          QStandardPaths::writableLocation(QStandardPaths::TempLocation)}) {
        const QString real = QFileInfo(directory).canonicalFilePath();
        if (!real.isEmpty() && !directories.contains(real))
            directories << real;
    }
    return directories;
}

} // namespace

TLockState TakeOverLocks(const QString &device) {
    TLockState state;
    for (const QString &directory : LockDirectories())
        for (const QString &name : LockNames(device)) {
            pid_t live = 0;
            state.Lock = std::max(state.Lock, TakeOver(directory + u'/' + name, state.Stuck, live));
            state.Owner = live != 0 ? live : state.Owner;
        }
    return state;
}

namespace {

// The process that holds the device by flock, as the system's list of locks names it; 0 if none.
qint64 LockedBy(const QString &device) {
    struct stat file {};
    QFile locks(QStringLiteral("/proc/locks"));
    if (::stat(QFile::encodeName(device).constData(), &file) != 0 ||
        !locks.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    // "1: FLOCK  ADVISORY  WRITE 812 00:05:6 0 EOF": the file by its device's numbers and inode.
    const QString where = QStringLiteral("%1:%2:%3")
                              .arg(major(file.st_dev), 2, 16, QChar(u'0'))
                              .arg(minor(file.st_dev), 2, 16, QChar(u'0'))
                              .arg(file.st_ino);
    // The system tells no size of it: read to its end.
    for (const QString &line : QString::fromLatin1(locks.readAll()).split(u'\n')) {
        const QStringList fields = line.split(u' ', Qt::SkipEmptyParts);
        if (fields.size() >= 6 && fields[1] == u"FLOCK" && fields[5] == where)
            return fields[4].toLongLong();
    }
    return 0;
}

// A process that has the device open, among those whose descriptors we may look at; 0 if none.
qint64 OpenedBy(const QString &device) {
    const QByteArray target = QFile::encodeName(QFileInfo(device).canonicalFilePath());
    if (target.isEmpty())
        return 0;
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &process : processes) {
        bool number = false;
        const qint64 pid = process.toLongLong(&number);
        if (!number)
            continue;
        const QString fds = QStringLiteral("/proc/%1/fd").arg(process);
        for (const QString &fd : QDir(fds).entryList(QDir::System | QDir::NoDotAndDotDot)) {
            char link[PATH_MAX];
            const QByteArray path = QFile::encodeName(fds + u'/' + fd);
            const ssize_t n = ::readlink(path.constData(), link, sizeof link);
            if (n == target.size() && target == QByteArray::fromRawData(link, n))
                return pid;
        }
    }
    return 0;
}

// The program of a process as the system names it ("minicom"); empty where it does not tell.
QString ProgramOf(qint64 pid) {
    QFile name(QStringLiteral("/proc/%1/comm").arg(pid));
    return name.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(name.readAll()).trimmed()
                                          : QString();
}
} // namespace

QString HolderOf(const QString &device, qint64 owner) {
    for (const auto &find : {LockedBy, OpenedBy})
        owner = owner != 0 ? owner : find(device);
    if (owner == 0)
        return {};
    const QString program = ProgramOf(owner);
    return program.isEmpty() ? QStringLiteral("process %1").arg(owner)
                             : QStringLiteral("%1, process %2").arg(program).arg(owner);
}
#else
// Windows opens a device unshared and leaves no lock behind, and does not tell who holds it.
TLockState TakeOverLocks(const QString &) {
    return {};
}

QString HolderOf(const QString &, qint64) {
    return {};
}
#endif
