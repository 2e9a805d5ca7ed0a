// The operator's choices about finding programmers, kept in the program's settings file (the INI
// file of the [Protocol] keys): whether a programmer that is plugged in is searched for at once,
// and whether each programmer keeps its channel. With channels kept, the file remembers which
// programmer (by its key, see PortProvider::ProgrammerKey) last sat on which channel:
//
//   [Devices]
//   FindWhenPluggedIn=true
//   KeepChannelsByProgrammer=true
//   [KeptChannels]
//   Channel1=usb:A1B2C3D4
//   Channel3=path:/dev/ttyACM0
//
// Every change is written to the file at once, so a crash loses nothing and a restart finds the
// programmers on their channels again.
#pragma once

#include "ChannelState.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>

namespace corvex {

using ChannelKeys = std::array<QString, ChannelCount>;

// Which port goes on which channel at "Find Device", and the key of each channel's programmer.
struct ChannelPlan {
    ChannelKeys ports; // empty: no port for that channel
    ChannelKeys keys;  // only with kept channels
};

// Without kept channels: the first four entries of the sorted port list are channels 1 to 4.
// With them: a port whose programmer is remembered goes on its channel; the others take, in list
// order, the lowest channels that no programmer is remembered on, then the lowest channels whose
// remembered programmer is absent. Two ports whose converters report the same serial number
// cannot be told apart by it: both are then known by their paths. A port without a key is placed
// like any other but never remembered.
ChannelPlan PlanChannels(const QStringList& entries,
                         const std::function<QString(const QString&)>& keyOf, bool keep,
                         const ChannelKeys& kept);

class DeviceOptions : public QObject {
    Q_OBJECT
public:
    // The file is read at once; an empty name means the user's settings file.
    explicit DeviceOptions(QString settingsFile = {}, QObject* parent = nullptr);

    // The user's settings file, ~/.config/corvex/corvex-programmer.ini on Linux.
    static QString DefaultSettingsFile();

    bool findWhenPluggedIn() const { return m_findWhenPluggedIn; }
    void setFindWhenPluggedIn(bool on);
    bool keepChannels() const { return m_keepChannels; }
    void setKeepChannels(bool on);

    const ChannelKeys& kept() const { return m_kept; }
    // Remembers the programmer on the channel; it is forgotten on any other channel.
    void remember(int channel, const QString& key);
    void forgetChannels();

    const QString& settingsFile() const { return m_file; }

signals:
    void changed();
    // Only when the option itself is turned on or off.
    void keepChannelsChanged(bool on);

private:
    void load();
    void save();

    QString m_file;
    bool m_findWhenPluggedIn = true;
    bool m_keepChannels = false;
    ChannelKeys m_kept;
};

} // namespace corvex
