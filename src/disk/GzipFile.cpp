/*
 * Reads a file in pieces, deflates them into a gzip stream and lets a LogFileWriter create the
 * target, fill it and commit it. GzipFile keeps the source open throughout and compares its status
 * before and after, so a source that changed meanwhile ends in a failure before the commit. The
 * end of the source is passed to the Deflater as a last, empty piece with finish set, which brings
 * out the bytes zlib still holds and the trailer.
 */
#include "GzipFile.h"

#include "LogFileWriter.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace corvex {

namespace {

// The stop flag is looked at once per piece, so this also bounds how much is compressed after a
// stop. It must fit zlib's 32-bit input count.
constexpr qsizetype PieceBytes = 256 * 1024;
// windowBits for deflate: the largest window, with a gzip header and trailer instead of zlib's.
constexpr int GzipWindowBits = 15 + 16;
constexpr int MemoryLevel = 8;
// The gzip header's operating-system byte: Unix.
constexpr int GzipOsUnix = 3;

// write() may take fewer bytes than asked or be interrupted by a signal, so the loop goes on with
// the rest. A size of 0 succeeds without a call, as when deflate has only buffered its input.
bool WriteAll(int fd, const unsigned char* data, qsizetype size, QString* error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<std::size_t>(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = qt_error_string(errno);
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

class Deflater {
public:
    Deflater() = default;
    ~Deflater() {
        if (m_open)
            deflateEnd(&m_z);
    }
    // zlib's state points back at its z_stream, so a copy would not work.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    bool Open(const QByteArray& name, const struct stat& info, QString* error) {
        m_name = name;
        if (deflateInit2(&m_z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, GzipWindowBits, MemoryLevel,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            *error = QStringLiteral("zlib could not start");
            return false;
        }
        m_open = true;
        // gunzip -N gives the log back its name and time.
        m_header.time = static_cast<uLong>(info.st_mtime);
        m_header.os = GzipOsUnix;
        // zlib keeps the addresses of the header and the name and reads them when deflate writes
        // the header, so both are members and not locals of Open.
        m_header.name = reinterpret_cast<Bytef*>(m_name.data());
        deflateSetHeader(&m_z, &m_header);
        return true;
    }

    // Compresses the bytes (all of them with finish) and writes what comes out to out.
    bool Put(const char* data, qsizetype size, bool finish, int out, qint64* written,
             QString* error) {
        m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        m_z.avail_in = static_cast<uInt>(size);
        auto* const buffer = reinterpret_cast<unsigned char*>(m_out.data());
        const auto room = static_cast<uInt>(m_out.size());
        // The buffer holds 64 KiB, so a piece may need several rounds. Without finish, room left
        // over means that all input was taken; a buffer filled to the last byte asks for one more
        // round. If that round has nothing to do it returns Z_BUF_ERROR, which is harmless, so
        // only Z_STREAM_ERROR fails.
        for (;;) {
            m_z.next_out = buffer;
            m_z.avail_out = room;
            const int status = deflate(&m_z, finish ? Z_FINISH : Z_NO_FLUSH);
            if (status == Z_STREAM_ERROR) {
                *error = QStringLiteral("zlib failed");
                return false;
            }
            const auto produced = static_cast<qsizetype>(room - m_z.avail_out);
            if (!WriteAll(out, buffer, produced, error))
                return false;
            *written += produced;
            if (finish ? status == Z_STREAM_END : m_z.avail_out != 0)
                return true;
        }
    }

private:
    // Zeroed, because deflateInit2 reads the allocator fields: null ones select zlib's own.
    z_stream m_z{};
    gz_header m_header{};
    QByteArray m_name;
    QByteArray m_out{PieceBytes / 4, Qt::Uninitialized};
    bool m_open = false;
};

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ino == b.st_ino;
}

} // namespace

bool GzipFile(const QString& source, const QString& target, qint64* compressedBytes,
              const std::atomic<bool>* stop, QString* error) {
    QString ignored;
    QString& why = error ? *error : ignored;
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        why = qt_error_string(errno);
        return false;
    }
    struct stat before {};
    if (::fstat(in, &before) != 0) {
        // Taken before close(), which may overwrite errno.
        why = qt_error_string(errno);
        ::close(in);
        return false;
    }
    qint64 written = 0;
    LogFileWriter writer;
    const auto compress = [&](int out, QString* error) {
        Deflater deflater;
        if (!deflater.Open(QFile::encodeName(QFileInfo(source).fileName()), before, error))
            return false;
        QByteArray piece(PieceBytes, Qt::Uninitialized);
        for (;;) {
            if (stop && stop->load()) {
                *error = QStringLiteral("stopped");
                return false;
            }
            const ssize_t n = ::read(in, piece.data(), static_cast<std::size_t>(piece.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *error = qt_error_string(errno);
                return false;
            }
            if (!deflater.Put(piece.constData(), n, n == 0, out, &written, error))
                return false;
            if (n == 0)
                break;
        }
        struct stat after {};
        if (::fstat(in, &after) != 0 || !SameFile(before, after)) {
            *error = QStringLiteral("the file changed while it was compressed");
            return false;
        }
        ::fchmod(out, before.st_mode & 07777);
        // Set after the last write, which would move the time again. With the log's own time on
        // it, the compressed file's age goes on counting from the log and not from its
        // compression.
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ::futimens(out, times);
        return true;
    };
    const bool ok =
        writer.Create(target, &why) && writer.Fill(compress, &why) && writer.Commit(&why);
    ::close(in);
    if (ok && compressedBytes)
        *compressedBytes = written;
    return ok;
}

} // namespace corvex
