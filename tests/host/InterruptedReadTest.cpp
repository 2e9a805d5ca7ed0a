// A read-back that ends before its last block, on a whole station in operator mode: the blocks
// it got are in the image all the same, so the job's own data has to go back in before anything
// reaches a chip. The read ends early by Fresh Device closing the port or by its time-out, while
// the simulated unit holds its next answer back, so the read is always part way when it ends.
#include "StationRig.h"

#include "TestFiles.h"

#include <QPushButton>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <vector>

using namespace corvex;
using station::Station;
using station::WaitFor;

namespace {

constexpr std::size_t FlashBytes = 64 * 1024;
constexpr std::size_t EepBytes = 8 * 1024;
// Ticks of the 10 ms timer beyond any wait of a read-back block (1,000 after a received chunk).
constexpr int TickBound = 1100;
const QString UnlockPassword = QStringLiteral("open-sesame");

QByteArray Pattern(int count, int seed) {
    QByteArray b(count, 0);
    for (int i = 0; i < count; ++i)
        b[i] = static_cast<char>((i * 29 + seed * 7 + 3) & 0xFF);
    return b;
}

std::vector<std::uint8_t> Head(const std::vector<std::uint8_t>& image, std::size_t bytes) {
    return {image.begin(), image.begin() + static_cast<std::ptrdiff_t>(bytes)};
}

bool Same(std::span<const std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    return std::ranges::equal(a, b);
}

struct Case {
    const char* name;
    bool eep; // Read EEP Data rather than Read
    // Ends the read while unit 1 holds its next answer back.
    std::function<void(Station&)> end;
};

// A button of the window as the operator presses it.
void Click(Station& s, const char* name) {
    auto* button = s.window->findChild<QPushButton*>(QLatin1String(name));
    ASSERT_NE(button, nullptr) << name;
    button->click();
}

void FreshDevice(Station& s) {
    Click(s, "BitBtnFresh");
}

void TimeOut(Station& s) {
    s.host.timer().stop();
    for (int i = 0; i < TickBound && s.host.channel(1).Busy; ++i)
        s.host.tracker().Timer1Timer();
    s.host.timer().start();
}

} // namespace

TEST(InterruptedRead, AutoAfterAReadThatEndedEarlyProgramsTheJobsDataOnEveryChip) {
    const Case cases[] = {
        {"Read, Fresh Device", false, FreshDevice},
        {"Read, time-out", false, TimeOut},
        {"Read EEP Data, Fresh Device", true, FreshDevice},
        {"Read EEP Data, time-out", true, TimeOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        ASSERT_TRUE(s.Start());
        const QString image = s.path(QStringLiteral("widget.bin"));
        const QString eep = s.path(QStringLiteral("calib.bin"));
        ASSERT_TRUE(test::WriteFile(image, Pattern(static_cast<int>(FlashBytes), 1)));
        ASSERT_TRUE(test::WriteFile(eep, Pattern(static_cast<int>(EepBytes), 2)));
        ASSERT_TRUE(s.host.imageController().LoadFile(image, ImageController::LoadMode::Load,
                                                      QStringLiteral("0")));
        ASSERT_TRUE(s.host.imageController().LoadEepFile(eep));
        ASSERT_TRUE(s.window->SetControlByName(QStringLiteral("ChkBoxEep"), QStringLiteral("1")));
        const QString job = s.path(QStringLiteral("locked.cvxjob"));
        JobDetails details;
        details.name = QStringLiteral("Widget lot");
        details.password = UnlockPassword;
        ASSERT_TRUE(s.host.jobs().SaveJob(job, details, true));
        ASSERT_TRUE(s.host.jobs().OpenJob(job));
        ASSERT_TRUE(s.host.jobs().isLocked());
        const std::vector<std::uint8_t> jobMain = Head(s.host.images().Main, FlashBytes);
        const std::vector<std::uint8_t> jobEep = Head(s.host.images().Eep, EepBytes);
        // The chip in unit 1 holds other data than the job in both memories.
        s.model(1).chip().reset(sim::ChipState::Programmed);

        // The first block comes back, the second waits.
        s.provider.unit(1).holdAfter(1);
        if (c.eep)
            s.commands.ReadChipEepData1Click();
        else
            s.commands.SpeedButtonRDClick();
        ASSERT_TRUE(s.host.channel(1).Busy);
        const auto readBack = [&] {
            return c.eep ? !Same(std::span(s.host.images().Eep).first(EepBytes), jobEep)
                         : !Same(std::span(s.host.images().Main).first(FlashBytes), jobMain);
        };
        ASSERT_TRUE(WaitFor([&] { return s.provider.unit(1).holding() && readBack(); }));
        c.end(s);
        ASSERT_FALSE(s.host.channel(1).Busy);
        EXPECT_TRUE(readBack());
        // The log does not leave the image's state to be guessed from its checksums.
        EXPECT_FALSE(s.host.log()
                         .lines()
                         .filter(QStringLiteral("The read-back of chip 1 ended before its last "
                                                "block: 4 KB of the %1 image are the chip's")
                                     .arg(c.eep ? "EEP" : "main"))
                         .isEmpty());
        s.provider.unit(1).release();
        ASSERT_TRUE(s.WaitIdle());
        // Found again (Fresh Device forgets them).
        Click(s, "BitBtnFindCOM");
        ASSERT_TRUE(WaitFor([&] { return s.host.state().DeviceCount == 2; }));

        std::vector<ChipEvent> results;
        QObject::connect(&s.host, &ProgrammerHost::chipResult,
                         [&](const ChipEvent& e) { results.push_back(e); });
        s.commands.AutoSpdBtnClick();
        ASSERT_TRUE(s.WaitIdle());
        ASSERT_EQ(results.size(), 2u);
        for (const ChipEvent& e : results) {
            EXPECT_TRUE(e.ok) << "channel " << e.channel;
            EXPECT_EQ(e.command, OperatorCommand::Auto);
        }
        for (int k = 1; k <= 2; ++k) {
            EXPECT_TRUE(Same(s.model(k).chip().flash(), jobMain)) << "flash of chip " << k;
            EXPECT_TRUE(Same(s.model(k).chip().eep(), jobEep)) << "EEP of chip " << k;
        }
    }
}
