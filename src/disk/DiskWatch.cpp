/*
 * Keeps track of the free disk space behind a set of folders and turns the smallest reading into a
 * level: Ok, Warn or Stop. Check does the work, run by the timer, by Start, by setFolder once the
 * timer runs, and by Refusal just before it answers. It works on a copy of the state, stores the
 * result under the mutex, then logs a change of level and emits changed. The other readers return
 * what the last check stored, so before the first one they have no reading to give.
 */
#include "DiskWatch.h"

#include "MessageLog.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

namespace corvex {

namespace {

// A level is left only this part of it above it.
constexpr qint64 LeaveMarginDivisor = 20;

// Integer division: a level of 1000 MB is left at 1050 MB, while one below 20 MB gets no margin at
// all.
qint64 LeaveAbove(qint64 levelMB) {
    return levelMB + levelMB / LeaveMarginDivisor;
}

QString Where(const FolderSpace& folder) {
    return QStringLiteral("%1 MB free in %2 (the %3)")
        .arg(folder.freeMB)
        .arg(QDir::toNativeSeparators(folder.path), folder.role);
}

// The level stays while no folder's space can be read, with nothing to name.
QString Where(const DiskState& state) {
    // lowest is an index into folders, or -1 when no folder gave a reading.
    return state.lowest >= 0 ? Where(state.folders[state.lowest])
                             : QStringLiteral("the free space cannot be read");
}

} // namespace

DiskWatch::DiskWatch(MessageLog& log, QObject* parent)
    : QObject(parent), m_log(log), m_freeBytes(&DiskWatch::SystemFreeBytes) {
    m_timer.setInterval(CheckMs);
    connect(&m_timer, &QTimer::timeout, this, &DiskWatch::Check);
}

std::optional<qint64> DiskWatch::SystemFreeBytes(const QString& folder) {
    // A folder not made yet (the spool's, the records') will be made on the disk of its nearest
    // existing parent.
    QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    while (!QFileInfo::exists(path)) {
        const QString parent = QFileInfo(path).path();
        // The parent of a root is the root itself, so an unchanged path means nothing is left to
        // climb to.
        if (parent == path)
            return std::nullopt;
        path = parent;
    }
    const QStorageInfo storage(path);
    if (!storage.isValid() || !storage.isReady())
        return std::nullopt;
    // What this user may still write, which can be less than all the free blocks of the disk.
    return storage.bytesAvailable();
}

void DiskWatch::setFolder(const QString& role, const QString& path) {
    {
        const std::lock_guard lock(m_mutex);
        QList<FolderSpace>& folders = m_state.folders;
        // A role has one folder: setting it again replaces the entry, and an empty path only
        // removes it.
        folders.removeIf([&role](const FolderSpace& f) { return f.role == role; });
        if (!path.isEmpty())
            folders.append(FolderSpace{role, path});
    }
    // Called outside the block above because Check takes the same mutex. Before Start, folders are
    // only collected.
    if (m_timer.isActive())
        Check();
}

void DiskWatch::Start() {
    Check();
    m_timer.start();
}

// The margin applies only on the way up, so that space hovering around a level does not log a
// message at each check. With a stop level of 500, 499 MB gives Stop, 510 MB keeps Stop but does
// not cause it, and 525 MB leaves it. Stop is tested first, and from there a large enough gain
// goes straight to Ok.
DiskLevel DiskWatch::NextLevel(DiskLevel current, qint64 lowestMB) const {
    if (lowestMB < m_levels.stopFreeMB ||
        (current == DiskLevel::Stop && lowestMB < LeaveAbove(m_levels.stopFreeMB)))
        return DiskLevel::Stop;
    if (lowestMB < m_levels.warnFreeMB ||
        (current != DiskLevel::Ok && lowestMB < LeaveAbove(m_levels.warnFreeMB)))
        return DiskLevel::Warn;
    return DiskLevel::Ok;
}

void DiskWatch::Check() {
    // The disks are queried on a copy, without the mutex, so a slow disk does not hold up the
    // readers.
    DiskState next = state();
    next.lowest = -1;
    for (int i = 0; i < next.folders.size(); ++i) {
        FolderSpace& folder = next.folders[i];
        const std::optional<qint64> bytes = m_freeBytes ? m_freeBytes(folder.path) : std::nullopt;
        // A missing or negative reading becomes -1, unknown, and is passed over in the search for
        // the lowest.
        folder.freeBytes = bytes && *bytes >= 0 ? *bytes : -1;
        folder.freeMB = folder.freeBytes >= 0 ? folder.freeBytes / BytesPerMB : -1;
        // Compared in bytes, as two folders may show the same whole MB; on a tie the earlier one
        // stays.
        if (folder.freeBytes >= 0 &&
            (next.lowest < 0 || folder.freeBytes < next.folders[next.lowest].freeBytes))
            next.lowest = i;
    }
    const DiskLevel before = next.level;
    // A disk whose space cannot be read at all keeps the level it had.
    if (next.lowest >= 0)
        next.level = NextLevel(before, next.folders[next.lowest].freeMB);
    bool same = false;
    {
        const std::lock_guard lock(m_mutex);
        // Free space counts in whole MB here, so small writes do not emit changed.
        same = next.level == m_state.level && next.lowest == m_state.lowest &&
               next.folders.size() == m_state.folders.size();
        for (int i = 0; same && i < next.folders.size(); ++i)
            same = next.folders[i].freeMB == m_state.folders[i].freeMB &&
                   next.folders[i].path == m_state.folders[i].path;
        m_state = next;
    }
    // The mutex is released by now: ReportLevel only reads the copy, and a slot connected to
    // changed may call state(), which locks it again.
    if (next.level != before)
        ReportLevel(before, next);
    if (!same)
        emit changed();
}

void DiskWatch::ReportLevel(DiskLevel from, const DiskState& state) {
    const QString lowest = Where(state);
    switch (state.level) {
    case DiskLevel::Stop:
        m_log.InfoMsg(QStringLiteral("Disk space is too low: %1, below the stop level of %2 MB. "
                                     "No new chip command starts until space is freed; "
                                     "stand-alone results are still counted and recorded.")
                          .arg(lowest)
                          .arg(m_levels.stopFreeMB));
        return;
    case DiskLevel::Warn:
        // Warn is reached from both sides, and only coming up from Stop means that commands start
        // again.
        if (from == DiskLevel::Stop)
            m_log.InfoMsg(QStringLiteral("Disk space is above the stop level of %1 MB again: %2. "
                                         "Chip commands start again; space is still low.")
                              .arg(m_levels.stopFreeMB)
                              .arg(lowest));
        else
            m_log.InfoMsg(QStringLiteral("Disk space is low: %1, below the warning level of %2 "
                                         "MB.")
                              .arg(lowest)
                              .arg(m_levels.warnFreeMB));
        return;
    case DiskLevel::Ok:
        m_log.InfoMsg(QStringLiteral("Disk space has recovered: %1, above the warning level of "
                                     "%2 MB.")
                          .arg(lowest)
                          .arg(m_levels.warnFreeMB));
        return;
    }
}

DiskState DiskWatch::state() const {
    const std::lock_guard lock(m_mutex);
    return m_state;
}

DiskLevel DiskWatch::level() const {
    const std::lock_guard lock(m_mutex);
    return m_state.level;
}

// Measures afresh instead of trusting the last timer tick, so asking can itself log a change of
// level and emit changed.
std::optional<QString> DiskWatch::Refusal() {
    Check();
    const DiskState now = state();
    if (now.level != DiskLevel::Stop)
        return std::nullopt;
    return QStringLiteral("No chip command starts: %1, below the stop level of %2 MB. Free some "
                          "space on that disk first.")
        .arg(Where(now))
        .arg(m_levels.stopFreeMB);
}

std::optional<FolderSpace> DiskWatch::lowestFolder() const {
    const std::lock_guard lock(m_mutex);
    if (m_state.lowest < 0)
        return std::nullopt;
    return m_state.folders[m_state.lowest];
}

// Uses the stored state without a new check; an empty text means there is nothing to warn about.
QString DiskWatch::warningText() const {
    const DiskState now = state();
    const QString where = now.lowest >= 0
                              ? QStringLiteral("%1 MB free in %2")
                                    .arg(now.folders[now.lowest].freeMB)
                                    .arg(QDir::toNativeSeparators(now.folders[now.lowest].path))
                              : QStringLiteral("free space unknown");
    switch (now.level) {
    case DiskLevel::Ok:
        return {};
    case DiskLevel::Warn:
        return QStringLiteral("Low disk space: %1").arg(where);
    case DiskLevel::Stop:
        return QStringLiteral("Disk full: %1; no chip command starts").arg(where);
    }
    return {};
}

} // namespace corvex
