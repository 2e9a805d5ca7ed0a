// A file compressed with gzip (RFC 1952, zlib's deflate) into a new file beside it, whole or not
// at all: the ".gz" is written under a temporary name, flushed to the disk and only then given its
// name, with the original's modification time and rights and its name in the gzip header.
#pragma once

#include <QString>
#include <atomic>

namespace corvex {

// Compresses source into target (replacing a target of that name) and leaves source alone.
// False, with the reason, when it cannot, when stop was set meanwhile, or when source changed
// while it was read (someone is still writing it).
bool GzipFile(const QString& source, const QString& target, qint64* compressedBytes = nullptr,
              const std::atomic<bool>* stop = nullptr, QString* error = nullptr);

} // namespace corvex
