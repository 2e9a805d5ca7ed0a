// A whole station in the test process, wired as the program wires it: the host core with its
// commands and job session, the real main window bound to it (settings controls, operator mode,
// caption), a recording prompt for the message boxes and file dialogs, a scripted job prompt,
// and simulated programmer units on the channels. Each station has its own temporary folder.
#pragma once

#include "EventLoopWait.h"

#include "Commands.h"
#include "FakePrompt.h"
#include "JobBinding.h"
#include "MainWindow.h"
#include "ProgrammerHost.h"
#include "Relays.h"
#include "SimPortProvider.h"
#include "WindowCommands.h"

#include <QAction>
#include <QDateTime>
#include <QTemporaryDir>
#include <deque>
#include <gtest/gtest.h>
#include <memory>

namespace station {

using corvex::test::WaitFor;

// Answers the job questions from scripted queues; an empty queue cancels.
class FakeJobPrompt : public corvex::JobPrompt {
public:
    std::deque<std::optional<corvex::JobDetails>> details;
    std::deque<std::optional<QString>> secrets;
    std::deque<std::optional<QString>> digests;
    QList<Secret> secretsAsked;
    QList<bool> detailsLocked;
    int digestAsks = 0;

    std::optional<corvex::JobDetails> AskJobDetails(const corvex::JobDetails&,
                                                    bool locked) override {
        detailsLocked << locked;
        return take(details);
    }
    std::optional<QString> AskSecret(Secret secret, const QString&) override {
        secretsAsked << secret;
        return take(secrets);
    }
    std::optional<QString> AskDigest(const QString&) override {
        ++digestAsks;
        return take(digests);
    }

private:
    template <class T> static std::optional<T> take(std::deque<std::optional<T>>& queue) {
        if (queue.empty())
            return std::nullopt;
        std::optional<T> answer;
        answer.swap(queue.front());
        queue.pop_front();
        return answer;
    }
};

class Station {
public:
    explicit Station(int units = 2)
        : provider(units), host(prompt, settings, provider), commands(host) {
        host.setOpenSettleMs(0);
        auto when = std::make_shared<QDateTime>(QDate(2024, 5, 6), QTime(7, 8, 9));
        host.log().setClock([when] {
            *when = when->addSecs(1);
            return *when;
        });
        host.log().setLocale(QLocale::c());
        host.jobs().setMonotonicClock([this] { return clockMs; });
        // The wall clock runs with the monotonic one, from a fixed date on.
        host.jobs().setWallClock([this] {
            return QDateTime(QDate(2024, 5, 6), QTime(7, 0), Qt::UTC).addMSecs(clockMs);
        });
        host.jobs().setUnlockStateFolder(dir.filePath(QStringLiteral("state")));

        std::array<corvex::GaugeModel*, corvex::ChannelCount> gauges{};
        for (int n = 1; n <= corvex::ChannelCount; ++n)
            gauges[static_cast<std::size_t>(n - 1)] = &host.gauge(n);
        window = std::make_unique<corvex::TProgramArmFrm>(host.log(), host.display(), gauges,
                                                          host.portList());
        settings.setTarget(window.get());
        window->setPrompt(&prompt);
        window->setSetupValues(&host.state().Setup);
        window->setViewModels(host.imageController().mainViewModel(),
                              host.imageController().eepViewModel());
        binding = std::make_unique<corvex::JobBinding>(*window, host.jobs());
        host.jobs().setJobPrompt(&jobPrompt);
        QObject::connect(
            window.get(), &corvex::TProgramArmFrm::commandRequested, window.get(),
            [this](corvex::WindowCommand c) { corvex::RunWindowCommand(c, host, commands, {}); });
    }

    ~Station() {
        binding.reset();
        window.reset();
    }

    // The first show, then waits until every unit answered its probe.
    bool Start() {
        host.FormShow();
        host.setStartupDirectory(dir.path());
        return WaitFor([&] { return host.state().DeviceCount == provider.unitCount(); }, 5000);
    }

    bool ChannelsIdle() {
        for (int n = 1; n <= corvex::ChannelCount; ++n) {
            if (host.channel(n).Busy)
                return false;
        }
        return true;
    }
    bool WaitIdle() {
        int stable = 0;
        return WaitFor(
            [&] {
                bool quiet = ChannelsIdle();
                for (int k = 1; k <= provider.unitCount(); ++k)
                    quiet = quiet && !provider.unit(k).busy();
                stable = quiet ? stable + 1 : 0;
                return stable >= 3;
            },
            20000);
    }

    // A menu item or toolbar button as the operator uses it.
    void Trigger(const char* action) {
        auto* a = window->findChild<QAction*>(QLatin1String(action));
        ASSERT_NE(a, nullptr) << action;
        a->trigger();
    }

    corvex::sim::ProgrammerModel& model(int k) { return provider.unit(k).model(); }
    // Serial numbers from a pool, as an allocator would report them: a locked job with on-line
    // S/N may be saved, and the allocations of the jobs opened are noted.
    void UseSerialPool(const QString& pool = QStringLiteral("widget-a")) {
        host.jobs().setSerials(
            [pool] { return std::optional<corvex::JobSerials>({QStringLiteral("station"), pool}); },
            [this](const std::optional<corvex::JobSerials>& serials) {
                serialsApplied.push_back(serials);
            });
    }
    std::vector<std::optional<corvex::JobSerials>> serialsApplied;
    QString path(const QString& name) const { return dir.filePath(name); }
    QString value(const QString& name) const {
        return window->ControlValueByName(name).value_or(QStringLiteral("<none>"));
    }

    qint64 clockMs = 1'000'000;
    QTemporaryDir dir;
    corvex::FakePrompt prompt;
    FakeJobPrompt jobPrompt;
    corvex::SettingsRelay settings;
    corvex::sim::SimPortProvider provider;
    corvex::ProgrammerHost host;
    corvex::Commands commands;
    std::unique_ptr<corvex::TProgramArmFrm> window;
    std::unique_ptr<corvex::JobBinding> binding;
};

} // namespace station
