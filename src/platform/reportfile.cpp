#include "platform/reportfile.h"

#include "platform/diagnostics.h"
#include "wording/kitwords.h"

#include <QFileInfo>

#include <utility>

#ifdef Q_OS_UNIX
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

// The file's lock while it lives.
class TFileLock {
public:
    explicit TFileLock(QFile &file) : FHandle(file.handle()) {
#ifdef Q_OS_UNIX
        while (::flock(FHandle, LOCK_EX) != 0 && errno == EINTR) {
        }
#endif
    }
    ~TFileLock() {
#ifdef Q_OS_UNIX
        ::flock(FHandle, LOCK_UN);
#endif
    }
    TFileLock(const TFileLock &) = delete;
    TFileLock &operator=(const TFileLock &) = delete;

private:
    const int FHandle;
};

// The bytes at the file's end, in one write where the system takes them all; empty, or the
// system's reason why it did not ("No space left on device").
QString WriteAtEnd(QFile &file, const std::string &bytes) {
#ifdef Q_OS_UNIX
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t written = ::write(file.handle(), bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        // Short of them all, the next write says why.
        if (written <= 0)
            return qt_error_string(written < 0 ? errno : EIO);
        done += size_t(written);
    }
    return {};
#else
    return file.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size())
               ? QString()
               : file.errorString();
#endif
}

} // namespace

TReportFile::TReportFile(const QString &reportName, const QString &firmwareName, QString sha256)
    : FFile(reportName), FName(firmwareName.toStdString()), FSha256(sha256.toStdString()) {}

QString TReportFile::Open() {
    const QFileInfo target(FFile.fileName());
    if (target.exists() && !target.isFile())
        return QStringLiteral("not a regular file");
    if (!FFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return FFile.errorString();
    return Append({});
}

void TReportFile::Add(const TTry &attempt) {
    const std::string row =
        ReportRow(attempt, FName, FSha256, ModeText(attempt.State), Briefly(attempt.Result));
    if (const QString problem = Append(row); !problem.isEmpty() && !std::exchange(FFailed, true))
        Diagnostic(QStringLiteral("cannot write %1: %2").arg(FFile.fileName(), problem));
}

// The row, after the header where the file is empty.
QString TReportFile::Append(const std::string &row) {
    const TFileLock lock(FFile);
    const qint64 size = FFile.size();
    const QString problem = WriteAtEnd(FFile, (size == 0 ? ReportHeader() : std::string()) + row);
    if (!problem.isEmpty())
        FFile.resize(size);
    return problem;
}
