// The free space of the folders the program writes (the start-up folder with its logs, the spool
// of the message log, the production records), watched so that a station never runs into a full
// disk unawares: below the warning level one log line and a warning the window shows; below the
// stop level one line saying why, and no new chip command starts (stand-alone results go on being
// counted and recorded); back above the warning level, one line that it recovered. A level is
// left only a little above it (a twentieth of it), so that a disk that hovers at a level (a
// records file's write-ahead log that grows and shrinks) does not fill the log with lines.
#pragma once

#include "StorageSettings.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <mutex>
#include <optional>

namespace corvex {

class MessageLog;

enum class DiskLevel {
    Ok,
    // Below the warning level.
    Warn,
    // Below the stop level: no new chip command starts.
    Stop,
};

// One watched folder.
struct FolderSpace {
    // What the program writes there: "start-up folder", "spool folder", "records folder".
    QString role;
    QString path;
    // Free space for the program in MB (2^20 bytes); -1 when it could not be read.
    qint64 freeMB = -1;
    // The same in bytes; -1 when it could not be read.
    qint64 freeBytes = -1;
};

// What the watch saw at its last check.
struct DiskState {
    DiskLevel level = DiskLevel::Ok;
    QList<FolderSpace> folders;
    // The folder with the least free space (an index into folders); -1 when none could be read.
    int lowest = -1;
};

class DiskWatch : public QObject {
    Q_OBJECT
public:
    // The free bytes of the file system that holds the folder; nullopt when it cannot be read.
    using FreeBytes = std::function<std::optional<qint64>(const QString& folder)>;
    // How often the free space is read while the program runs.
    static constexpr int CheckMs = 10000;
    static constexpr qint64 BytesPerMB = 1024 * 1024;

    explicit DiskWatch(MessageLog& log, QObject* parent = nullptr);

    void setLevels(const DiskLevels& levels) { m_levels = levels; }
    const DiskLevels& levels() const { return m_levels; }
    // Where the free space comes from (the file system's by default; tests report their own).
    void setFreeBytes(FreeBytes freeBytes) { m_freeBytes = std::move(freeBytes); }
    // Watches path for what role names (an empty path stops watching it). A folder that does
    // not exist yet is measured at its nearest existing parent.
    void setFolder(const QString& role, const QString& path);

    // Checks now and every CheckMs from here on.
    void Start();
    // Reads the free space of every folder now: a line in the log when the level changed, and
    // changed().
    void Check();

    // What the last check saw. Any thread.
    DiskState state() const;
    DiskLevel level() const;
    // The reason no chip command may start (after a check now), or nullopt.
    std::optional<QString> Refusal();
    // The warning the window shows; empty while there is enough space.
    QString warningText() const;
    // The folder with the least free space at the last check, or nullopt when none could be
    // read. Any thread.
    std::optional<FolderSpace> lowestFolder() const;

    // The file system's free bytes for the program (not those kept for the superuser).
    static std::optional<qint64> SystemFreeBytes(const QString& folder);

signals:
    // The level or a folder's free space (to the MB) changed.
    void changed();

private:
    DiskLevel NextLevel(DiskLevel current, qint64 lowestMB) const;
    void ReportLevel(DiskLevel from, const DiskState& state);

    MessageLog& m_log;
    DiskLevels m_levels;
    FreeBytes m_freeBytes;
    QTimer m_timer;
    mutable std::mutex m_mutex;
    DiskState m_state;
};

} // namespace corvex
