#include "LogFileWriter.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace corvex {

namespace {

// Reads and writes go in pieces of this size when the kernel cannot copy by itself.
constexpr qint64 PieceBytes = 1 << 20;
// Temporary names tried before creating gives up (another writer could hold each one).
constexpr int TemporaryNameTries = 100;

// Large logs are written around the page cache. Every production log is a new copy of the whole
// log, written once and not read back; copied through the cache, every byte costs the CPU a
// memory copy, late in a long stand-alone run the largest part of the program's CPU. With O_DIRECT
// the disk takes the bytes straight from the spool's cached pages. Direct writes go in whole
// blocks, so the last partial block and file systems that refuse them take the usual way.
constexpr qint64 DirectAlign = 4096;
constexpr qint64 DirectMinBytes = 1 << 20;
constexpr qint64 DirectPieceBytes = 4 << 20;

// Writes the whole blocks of inFd's bytes from `from` up to `to` to outFd, at outFd's offset,
// without the page cache. Returns how many bytes went out that way (0 when the file system, the
// offsets or the size do not allow it); the caller writes the rest, and meets any write error
// there.
qint64 CopyDirect(int inFd, qint64 from, qint64 to, int outFd) {
    const qint64 aligned = (to - from) / DirectAlign * DirectAlign;
    // The spool's pages are mapped from `from` on: it has to start a page.
    if (aligned < DirectMinBytes || from % DirectAlign != 0)
        return 0;
    const off_t start = ::lseek(outFd, 0, SEEK_CUR);
    if (start < 0 || start % DirectAlign != 0)
        return 0;
    const int flags = ::fcntl(outFd, F_GETFL);
    if (flags < 0 || ::fcntl(outFd, F_SETFL, flags | O_DIRECT) != 0)
        return 0;
    // The spool is mapped a piece at a time, so that a large copy does not add the whole log to
    // the program's resident pages.
    qint64 done = 0;
    while (done < aligned) {
        const qint64 piece = std::min(DirectPieceBytes, aligned - done);
        void* const mapped = ::mmap(nullptr, static_cast<std::size_t>(piece), PROT_READ, MAP_SHARED,
                                    inFd, static_cast<off_t>(from + done));
        if (mapped == MAP_FAILED)
            break;
        ssize_t n = 0;
        do
            n = ::write(outFd, mapped, static_cast<std::size_t>(piece));
        while (n < 0 && errno == EINTR);
        ::munmap(mapped, static_cast<std::size_t>(piece));
        if (n > 0)
            done += n;
        // A failed or short direct write: the rest goes the usual way (from an offset that may
        // not be a whole block).
        if (n != piece)
            break;
    }
    ::fcntl(outFd, F_SETFL, flags);
    return done;
}

bool WriteAll(int fd, const char* data, qint64 size, QString* error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<std::size_t>(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (error)
                *error = qt_error_string(errno);
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Hands the bytes of fd from `from` up to `to` in order, in pieces, to sink; stops and returns
// false when sink does or a read fails (error says why).
bool ReadPieces(int fd, qint64 from, qint64 to,
                const std::function<bool(const char* data, qint64 size)>& sink, QString* error) {
    QByteArray piece;
    qint64 at = from;
    while (at < to) {
        piece.resize(std::min(PieceBytes, to - at));
        const ssize_t n = ::pread(fd, piece.data(), static_cast<std::size_t>(piece.size()), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (error)
                *error =
                    n < 0 ? qt_error_string(errno) : QStringLiteral("the spool file ended early");
            return false;
        }
        if (!sink(piece.constData(), n))
            return false;
        at += n;
    }
    return true;
}

// The paths writers are filling now.
struct WritingPaths {
    std::mutex mutex;
    QSet<QString> paths;
};

WritingPaths& WritingRegistry() {
    static WritingPaths writing;
    return writing;
}

} // namespace

LogSnapshot::LogSnapshot(int fd, qint64 from, qint64 to, QByteArray tail)
    : m_fd(fd), m_from(fd >= 0 ? std::clamp<qint64>(from, 0, to) : 0), m_to(fd >= 0 ? to : 0),
      m_tail(std::move(tail)) {}

LogSnapshot::~LogSnapshot() {
    if (m_fd >= 0)
        ::close(m_fd);
}

LogSnapshot::LogSnapshot(LogSnapshot&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_from(std::exchange(other.m_from, 0)),
      m_to(std::exchange(other.m_to, 0)), m_tail(std::move(other.m_tail)) {}

LogSnapshot& LogSnapshot::operator=(LogSnapshot&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_from = std::exchange(other.m_from, 0);
        m_to = std::exchange(other.m_to, 0);
        m_tail = std::move(other.m_tail);
    }
    return *this;
}

bool LogSnapshot::ForEachPiece(const std::function<bool(const char*, qint64)>& sink,
                               QString* error) const {
    return ReadPieces(m_fd, m_from, m_to, sink, error) &&
           (m_tail.isEmpty() || sink(m_tail.constData(), m_tail.size()));
}

bool LogSnapshot::ReadAll(QByteArray& out, QString* error) const {
    out.clear();
    out.reserve(size());
    return ForEachPiece(
        [&out](const char* data, qint64 n) {
            out.append(data, n);
            return true;
        },
        error);
}

bool LogSnapshot::CopyTo(int outFd, QString* error) const {
    loff_t at = m_from + CopyDirect(m_fd, m_from, m_to, outFd);
    while (at < m_to) {
        const ssize_t n =
            ::copy_file_range(m_fd, &at, outFd, nullptr, static_cast<std::size_t>(m_to - at), 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            if (error)
                *error = QStringLiteral("the spool file ended early");
            return false;
        }
        // File systems or kernels that cannot copy between these two files: copy by hand from
        // where the kernel stopped.
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL &&
            errno != EBADF) {
            if (error)
                *error = qt_error_string(errno);
            return false;
        }
        const auto write = [outFd, error](const char* data, qint64 size) {
            return WriteAll(outFd, data, size, error);
        };
        if (!ReadPieces(m_fd, at, m_to, write, error))
            return false;
        at = m_to;
    }
    return WriteAll(outFd, m_tail.constData(), m_tail.size(), error);
}

LogFileWriter::~LogFileWriter() {
    Discard();
}

void LogFileWriter::Discard() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_tempPath.isEmpty()) {
        ::unlink(m_tempPath.constData());
        m_tempPath.clear();
    }
    SetWriting(false);
}

void LogFileWriter::SetWriting(bool writing) {
    if (writing == m_registered)
        return;
    m_registered = writing;
    WritingPaths& all = WritingRegistry();
    const std::lock_guard lock(all.mutex);
    if (writing)
        all.paths.insert(QDir::cleanPath(m_path));
    else
        all.paths.remove(QDir::cleanPath(m_path));
}

bool LogFileWriter::Writing(const QString& path) {
    WritingPaths& all = WritingRegistry();
    const std::lock_guard lock(all.mutex);
    return all.paths.contains(QDir::cleanPath(path));
}

bool LogFileWriter::Create(const QString& path, QString* error) {
    Discard();
    m_path = path;
    const QByteArray target = QFile::encodeName(path);
    struct stat existing {};
    m_keepMode = ::stat(target.constData(), &existing) == 0 && S_ISREG(existing.st_mode)
                     ? static_cast<int>(existing.st_mode & 07777)
                     : -1;
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < TemporaryNameTries; ++attempt) {
        const QByteArray temp = target + '.' + QByteArray::number(::getpid()) + '-' +
                                QByteArray::number(serial.fetch_add(1)) + ".tmp";
        // 0666 less the user's umask: the rights a new file of the program gets.
        const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            m_fd = fd;
            m_tempPath = temp;
            SetWriting(true);
            return true;
        }
        if (errno != EEXIST) {
            if (error)
                *error = qt_error_string(errno);
            return false;
        }
    }
    if (error)
        *error = qt_error_string(EEXIST);
    return false;
}

bool LogFileWriter::Fill(const LogSnapshot& snapshot, QString* error) {
    return Fill([&snapshot](int fd, QString* error) { return snapshot.CopyTo(fd, error); }, error);
}

bool LogFileWriter::Fill(const std::function<bool(int fd, QString* error)>& write, QString* error) {
    if (m_fd < 0) {
        if (error)
            *error = QStringLiteral("the file was not created");
        return false;
    }
    if (!write(m_fd, error))
        return false;
    if (m_keepMode >= 0)
        ::fchmod(m_fd, static_cast<mode_t>(m_keepMode));
    if (::fsync(m_fd) != 0) {
        if (error)
            *error = qt_error_string(errno);
        return false;
    }
    return true;
}

bool LogFileWriter::Commit(QString* error) {
    if (m_fd < 0) {
        if (error)
            *error = QStringLiteral("the file was not created");
        return false;
    }
    if (::rename(m_tempPath.constData(), QFile::encodeName(m_path).constData()) != 0) {
        if (error)
            *error = qt_error_string(errno);
        return false;
    }
    m_tempPath.clear();
    ::close(m_fd);
    m_fd = -1;
    SetWriting(false);
    return true;
}

bool LogFileWriter::Write(const QString& path, const LogSnapshot& snapshot, QString* error) {
    return Create(path, error) && Fill(snapshot, error) && Commit(error);
}

} // namespace corvex
