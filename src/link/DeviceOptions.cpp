// The device options and the channel plan of "Find Device".
#include "DeviceOptions.h"

#include "PortProvider.h"
#include "ProgramSettings.h"

#include <QSettings>
#include <QStandardPaths>
#include <algorithm>
#include <cstdio>

namespace corvex {

namespace {
// These names are the file format: renaming one makes load() miss what earlier runs saved and fall
// back to the defaults.
const QString DevicesGroup = QStringLiteral("Devices");
const QString FindKey = QStringLiteral("FindWhenPluggedIn");
const QString KeepKey = QStringLiteral("KeepChannelsByProgrammer");
const QString KeptGroup = QStringLiteral("KeptChannels");
const QString ChannelKeyName = QStringLiteral("Channel%1");

// Channels count from 1, arrays from 0. The channel must be at least 1, since 0 would wrap round
// to a huge index.
std::size_t Index(int channel) {
    return static_cast<std::size_t>(channel - 1);
}
} // namespace

ChannelPlan PlanChannels(const QStringList& entries,
                         const std::function<QString(const QString&)>& keyOf, bool keep,
                         const ChannelKeys& kept) {
    ChannelPlan plan;
    if (!keep) {
        // The smaller of both counts bounds the loop: two entries fill channels 1 and 2, and a
        // fifth entry is left out. The keys stay empty in this mode.
        for (int i = 0; i < std::min<int>(static_cast<int>(entries.size()), ChannelCount); ++i) {
            plan.ports[Index(i + 1)] = entries[i];
        }
        return plan;
    }

    QStringList keys;
    for (const QString& entry : entries)
        keys << (keyOf ? keyOf(entry) : PathKey(entry));
    for (qsizetype i = 0; i < keys.size(); ++i) {
        // Ports without a key (demo units) are never remembered, however many there are.
        if (!keys[i].isEmpty() && keys.count(keys[i]) > 1 && keys[i] != PathKey(entries[i])) {
            // A copy, not a reference: the inner loop overwrites keys[i] itself when j reaches i,
            // and later entries must still be compared with the old value. Two ports that both
            // report "usb:0001" thus both change to their path keys.
            const QString shared = keys[i];
            for (qsizetype j = 0; j < keys.size(); ++j) {
                if (keys[j] == shared)
                    keys[j] = PathKey(entries[j]);
            }
        }
    }

    std::vector<bool> placed(static_cast<std::size_t>(entries.size()), false);
    const auto place = [&](int channel, qsizetype entry) {
        plan.ports[Index(channel)] = entries[entry];
        plan.keys[Index(channel)] = keys[entry];
        placed[static_cast<std::size_t>(entry)] = true;
    };
    // Remembered programmers go first, so that no other port can take their channel. The position
    // in kept plus 1 is the channel: a key found at index 2 goes on channel 3.
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const auto at = std::find(kept.begin(), kept.end(), keys[i]);
        if (!keys[i].isEmpty() && at != kept.end())
            place(static_cast<int>(at - kept.begin()) + 1, i);
    }
    // Free channels first, then those of programmers that are not here.
    for (const bool takeRemembered : {false, true}) {
        for (qsizetype i = 0; i < entries.size(); ++i) {
            if (placed[static_cast<std::size_t>(i)])
                continue;
            for (int n = 1; n <= ChannelCount; ++n) {
                // The inequality picks the channels of the round: nothing remembered in the first,
                // something remembered in the second. With channel 1 kept for an absent programmer
                // and channel 3 for one that is here, three more ports get 2, 4 and then 1. Ports
                // beyond that stay unplaced.
                if (plan.ports[Index(n)].isEmpty() && kept[Index(n)].isEmpty() != takeRemembered) {
                    place(n, i);
                    break;
                }
            }
        }
    }
    return plan;
}

DeviceOptions::DeviceOptions(QString settingsFile, QObject* parent)
    : QObject(parent), m_file(settingsFile.isEmpty() ? DefaultSettingsFile() : settingsFile) {
    load();
}

QString DeviceOptions::DefaultSettingsFile() {
    return ProgramSettingsFile();
}

void DeviceOptions::load() {
    const QSettings settings(m_file, QSettings::IniFormat);
    m_findWhenPluggedIn = settings.value(DevicesGroup + u'/' + FindKey, true).toBool();
    m_keepChannels = settings.value(DevicesGroup + u'/' + KeepKey, false).toBool();
    // Relies on m_kept being all empty at the start: a missing or blank entry is then found among
    // the empty ones and skipped like a duplicate.
    for (int n = 1; n <= ChannelCount; ++n) {
        const QString key =
            settings.value(KeptGroup + u'/' + ChannelKeyName.arg(n)).toString().trimmed();
        // A programmer written on two channels by hand keeps the first.
        if (std::find(m_kept.begin(), m_kept.end(), key) == m_kept.end())
            m_kept[Index(n)] = key;
    }
}

void DeviceOptions::save() {
    QSettings settings(m_file, QSettings::IniFormat);
    settings.setValue(DevicesGroup + u'/' + FindKey, m_findWhenPluggedIn);
    settings.setValue(DevicesGroup + u'/' + KeepKey, m_keepChannels);
    // The group is cleared first because only filled channels are written below; otherwise the
    // line of a forgotten channel would survive and come back at the next start.
    settings.remove(KeptGroup);
    for (int n = 1; n <= ChannelCount; ++n) {
        if (!m_kept[Index(n)].isEmpty())
            settings.setValue(KeptGroup + u'/' + ChannelKeyName.arg(n), m_kept[Index(n)]);
    }
    // Writes to the disk now, so that status() tells of this write and not of an earlier state.
    settings.sync();
    // The choices still hold for this run; only a restart would lose them.
    if (settings.status() != QSettings::NoError)
        std::fprintf(stderr, "The device options could not be written to %s\n", qPrintable(m_file));
}

// An unchanged value neither writes the file nor signals, so a control that is updated from
// changed() and sets the value again does not start a loop.
void DeviceOptions::setFindWhenPluggedIn(bool on) {
    if (m_findWhenPluggedIn == on)
        return;
    m_findWhenPluggedIn = on;
    save();
    emit changed();
}

void DeviceOptions::setKeepChannels(bool on) {
    if (m_keepChannels == on)
        return;
    m_keepChannels = on;
    save();
    emit changed();
    emit keepChannelsChanged(on);
}

// The range test stands before m_kept is indexed and must stay there. Moving a key from channel 1
// to channel 3 empties 1 and replaces whatever 3 remembered, so each key stays on one channel at
// most.
void DeviceOptions::remember(int channel, const QString& key) {
    if (channel < 1 || channel > ChannelCount || key.isEmpty() || m_kept[Index(channel)] == key)
        return;
    for (QString& other : m_kept) {
        if (other == key)
            other.clear();
    }
    m_kept[Index(channel)] = key;
    save();
    emit changed();
}

void DeviceOptions::forgetChannels() {
    if (std::all_of(m_kept.begin(), m_kept.end(), [](const QString& k) { return k.isEmpty(); }))
        return;
    // Only the remembered keys go; the option to keep channels stays as it is, so programmers
    // found from now on can be remembered afresh.
    m_kept.fill(QString());
    save();
    emit changed();
}

} // namespace corvex
