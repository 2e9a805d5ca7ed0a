#include "LogSpool.h"

#include "LogFileWriter.h"
#include "LogPath.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvex {

namespace {

const QString SpoolSuffix = QStringLiteral(".spool");
// Names tried when a spool's name is taken.
constexpr int NameTries = 1000;
constexpr qint64 CountPieceBytes = 1 << 16;

// Whole lines and a last line without its '\n', counted up to limit + 1 (all that the decision
// needs), and whether the file ends in the middle of a line. nullopt with the reason when the
// file cannot be read: a spool whose lines are unknown is not one to throw away.
std::optional<int> CountLines(int fd, qint64 size, int limit, bool* endsInLine, QString* error) {
    *endsInLine = false;
    QByteArray piece(static_cast<qsizetype>(std::min(CountPieceBytes, std::max<qint64>(size, 1))),
                     Qt::Uninitialized);
    int lines = 0;
    qint64 at = 0;
    while (at < size && lines <= limit) {
        const ssize_t n = ::pread(fd, piece.data(), static_cast<std::size_t>(piece.size()), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = qt_error_string(errno);
            return std::nullopt;
        }
        if (n == 0)
            break;
        lines += static_cast<int>(std::count(piece.constData(), piece.constData() + n, '\n'));
        at += n;
    }
    char last = '\n';
    if (size > 0) {
        ssize_t n = 0;
        do
            n = ::pread(fd, &last, 1, size - 1);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            *error = qt_error_string(errno);
            return std::nullopt;
        }
        *endsInLine = n == 1 && last != '\n';
    }
    return lines + (*endsInLine ? 1 : 0);
}

} // namespace

LogSpool::~LogSpool() {
    Close();
}

QString LogSpool::DefaultFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
           QStringLiteral("/message-spool");
}

void LogSpool::Close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool LogSpool::Open(const QString& folder, QString* error) {
    Close();
    m_folder = folder;
    m_failed = false;
    m_serial = 0;
    QDir dir(folder);
    if (!dir.exists()) {
        if (!dir.mkpath(QStringLiteral("."))) {
            if (error)
                *error = QStringLiteral("the folder cannot be created");
            m_failed = true;
            return false;
        }
        // The log names files and folders of the user: for the user's eyes only.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    m_stem = QStringLiteral("messages-%1-%2")
                 .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmsszzz")))
                 .arg(QCoreApplication::applicationPid());
    if (!OpenNext(error)) {
        m_failed = true;
        return false;
    }
    return true;
}

bool LogSpool::OpenNext(QString* error) {
    for (int tries = 0; tries < NameTries; ++tries) {
        const QString name = m_serial == 0
                                 ? m_stem + SpoolSuffix
                                 : QStringLiteral("%1-%2").arg(m_stem).arg(m_serial) + SpoolSuffix;
        ++m_serial;
        const QString path = QDir(m_folder).filePath(name);
        const QByteArray native = QFile::encodeName(path);
        const int fd =
            ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            if (error)
                *error = qt_error_string(errno);
            return false;
        }
        // Held until the process ends, however it ends: an unlocked spool is one left behind.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            ::close(fd);
            ::unlink(native.constData());
            if (error)
                *error = qt_error_string(code);
            return false;
        }
        m_fd = fd;
        m_path = path;
        m_size = 0;
        return true;
    }
    if (error)
        *error = qt_error_string(EEXIST);
    return false;
}

bool LogSpool::Append(const QByteArray& line, QString* error) {
    if (!writable()) {
        if (error)
            *error = QStringLiteral("the spool is not open");
        return false;
    }
    const char* data = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, data, static_cast<std::size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            // A piece of a line would read as a line of its own in a recovered log.
            [[maybe_unused]] const int cut = ::ftruncate(m_fd, m_size);
            m_failed = true;
            if (error)
                *error = qt_error_string(code);
            return false;
        }
        data += n;
        left -= n;
    }
    m_size += line.size();
    return true;
}

int LogSpool::DuplicateFd() const {
    return m_fd >= 0 ? ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0) : -1;
}

bool LogSpool::Restart(QString* error) {
    const QString old = m_path;
    const int oldFd = m_fd;
    m_fd = -1;
    m_failed = false;
    const bool opened = OpenNext(error);
    if (!opened)
        m_failed = true;
    if (oldFd >= 0) {
        if (!old.isEmpty())
            ::unlink(QFile::encodeName(old).constData());
        ::close(oldFd);
    }
    return opened;
}

void LogSpool::Remove() {
    if (m_fd >= 0 && !m_path.isEmpty())
        ::unlink(QFile::encodeName(m_path).constData());
    m_path.clear();
}

QList<RecoveredSpool> RecoverSpools(const QString& folder, const QString& directory,
                                    const QLocale& locale) {
    QList<RecoveredSpool> recovered;
    const QFileInfoList spools = QDir(folder).entryInfoList({QStringLiteral("*") + SpoolSuffix},
                                                            QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo& info : spools) {
        const QByteArray native = QFile::encodeName(info.absoluteFilePath());
        const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened {};
        struct stat named {};
        // A running program holds its lock; a spool that another start recovered and removed
        // meanwhile is no longer the file of that name.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &opened) != 0 ||
            ::stat(native.constData(), &named) != 0 || opened.st_ino != named.st_ino ||
            opened.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        RecoveredSpool result;
        result.spool = info.absoluteFilePath();
        bool endsInLine = false;
        const std::optional<int> lines =
            CountLines(fd, opened.st_size, MaxLinesWithoutLogFile, &endsInLine, &result.error);
        if (!lines) {
            // Left for the next start, as a spool whose log cannot be written.
            ::close(fd);
            recovered.append(result);
            continue;
        }
        if (*lines <= MaxLinesWithoutLogFile) {
            ::unlink(native.constData());
            ::close(fd);
            recovered.append(result);
            continue;
        }
        // A run cut off in the middle of a write leaves its last line without the '\n'.
        const LogSnapshot snapshot(::fcntl(fd, F_DUPFD_CLOEXEC, 0), opened.st_size,
                                   endsInLine ? QByteArray("\n") : QByteArray());
        const QDateTime lastWritten = QDateTime::fromSecsSinceEpoch(opened.st_mtim.tv_sec);
        // Named as every log file: a name that another log holds already gets "_2", "_3", ...
        const NewLogFile file = WriteNewLogFile(MessageLogFilePath(directory, lastWritten, locale),
                                                snapshot, &result.error);
        if (file.written) {
            result.log = file.path;
            ::unlink(native.constData());
        }
        ::close(fd);
        recovered.append(result);
    }
    return recovered;
}

} // namespace corvex
