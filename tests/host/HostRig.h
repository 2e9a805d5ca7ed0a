// A whole host without a window, wired to simulated programmer units in the same process: the
// host core with its commands, a settings panel of plain values, a recording prompt, and one
// simulated unit per channel. The start-up directory is a fresh temporary folder, the log runs on
// a clock that moves one second per reading and a spool in that folder, and the event loop is
// turned by hand until the channels are idle. Shared by the end-to-end tests and the
// whole-operation benchmark.
#pragma once

#include "EventLoopWait.h"
#include "WireReference.h"

#include "Commands.h"
#include "ControlValues.h"
#include "FakePrompt.h"
#include "ProgrammerHost.h"
#include "SimPortProvider.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace hostrig {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t FlashBytes = 64 * 1024;
inline constexpr std::size_t EepBytes = 8 * 1024;

using corvex::test::WaitFor;

inline void EnsureApp() {
    corvex::test::EnsureCoreApp();
}

inline Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes b(n);
    for (auto& v : b)
        v = static_cast<std::uint8_t>(byte(rng));
    return b;
}

class Rig {
public:
    explicit Rig(int units, const corvex::sim::SimKnobs& knobs = {})
        : provider(units, knobs), host(prompt, settings, provider), commands(host) {
        host.setOpenSettleMs(0);
        // One second per reading: every log file written gets a name of its own.
        auto when = std::make_shared<QDateTime>(QDate(2021, 3, 3), QTime(14, 5, 33));
        host.log().setClock([when] {
            *when = when->addSecs(1);
            return *when;
        });
        host.log().setLocale(QLocale::c());
        // The log of the real program: lines go to a spool as they are written.
        host.log().OpenSpool(dir.filePath(QStringLiteral("spool")));
    }

    // The first show of the window, then waits for every unit to answer its probe.
    bool Start() {
        host.FormShow();
        host.setStartupDirectory(dir.path());
        const int units = provider.unitCount();
        return WaitFor([&] { return host.state().DeviceCount == std::min(units, 4); }, 5000);
    }

    corvex::sim::SimulatedUnit& unit(int k) { return provider.unit(k); }
    corvex::sim::ProgrammerModel& model(int k) { return provider.unit(k).model(); }

    // Loads the bytes as a binary object file placed at address 0.
    bool LoadImage(const Bytes& image) {
        const QString path = dir.filePath(QStringLiteral("image%1.bin").arg(++m_files));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(reinterpret_cast<const char*>(image.data()), static_cast<qint64>(image.size()));
        file.close();
        return host.imageController().LoadFile(path, corvex::ImageController::LoadMode::Load,
                                               QStringLiteral("0"));
    }

    // Puts bytes into the EEP image and shows it (checksums, view, "Program EEP Data").
    void SetEep(const Bytes& eep) {
        std::copy(eep.begin(), eep.end(), host.images().Eep.begin());
        host.imageController().ShowEepImage();
    }

    bool ChannelsIdle() {
        for (int n = 1; n <= corvex::ChannelCount; ++n) {
            if (host.channel(n).Busy)
                return false;
        }
        return true;
    }
    bool UnitsQuiet() {
        for (int k = 1; k <= provider.unitCount(); ++k) {
            if (unit(k).busy())
                return false;
        }
        return true;
    }
    // A barrier on unit k's line, for checks that nothing more reached the unit: a probe written
    // to the channel's port now reaches the unit after everything the host wrote before it, so
    // once the unit holds the probe it holds all of that. The unit drops its answer, so the probe
    // leaves no trace on the host's side; the unit records it like any packet it receives.
    bool Settle(int k) {
        constexpr std::uint8_t Probe = 61;
        const std::size_t before = model(k).received().size();
        model(k).dropNextAnswers();
        const Bytes packet = corvex::test::RefPacket(Probe, {});
        if (!host.port(k).write(corvex::test::RefFrame(packet)))
            return false;
        return WaitFor([&] {
            const auto& received = model(k).received();
            return received.size() > before && received.back().command == Probe;
        });
    }

    // Every channel idle and nothing left on any line. A packet the host wrote last (the
    // stand-alone command after a download) is still on its way to the unit for one more turn
    // of the loop, so the state has to hold for a few turns.
    bool WaitIdle(int timeoutMs = 20000) {
        int stableTurns = 0;
        return WaitFor(
            [&] {
                stableTurns = ChannelsIdle() && UnitsQuiet() ? stableTurns + 1 : 0;
                return stableTurns >= 3;
            },
            timeoutMs);
    }

private:
    // The application object has to exist before the host starts its timer.
    struct AppFirst {
        AppFirst() { EnsureApp(); }
    } m_appFirst;

public:
    QTemporaryDir dir;
    corvex::FakePrompt prompt;
    corvex::PlainSettingsPanel settings;
    corvex::sim::SimPortProvider provider;
    corvex::ProgrammerHost host;
    corvex::Commands commands;

private:
    int m_files = 0;
};

} // namespace hostrig
