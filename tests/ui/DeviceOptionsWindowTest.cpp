// The device options in the window: the "Options" menu under the port list with "Find
// programmers when plugged in", "Keep channels by programmer" and "Forget Channels", bound to
// options kept in a settings file of the test's own.
#include "MainWindow.h"

#include "DeviceOptions.h"
#include "Display.h"
#include "GaugeModel.h"
#include "MessageLog.h"
#include "PortList.h"

#include <QAction>
#include <QMenu>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>
#include <memory>

using namespace corvex;

namespace {

class DeviceOptionsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        window = std::make_unique<TProgramArmFrm>(
            log, display,
            std::array<GaugeModel*, ChannelCount>{&gauges[0], &gauges[1], &gauges[2], &gauges[3]},
            ports);
        button = window->findChild<QToolButton*>(QStringLiteral("DevOptionsBtn"));
        ASSERT_TRUE(button && button->menu());
        autoFind = window->findChild<QAction*>(QStringLiteral("FindWhenPluggedIn1"));
        keep = window->findChild<QAction*>(QStringLiteral("KeepChannels1"));
        forget = window->findChild<QAction*>(QStringLiteral("ForgetChannels1"));
        ASSERT_TRUE(autoFind && keep && forget);
        window->show();
    }
    QString File() const { return dir.filePath(QStringLiteral("corvex-programmer.ini")); }

    QTemporaryDir dir;
    MessageLog log;
    corvex::Display display;
    PortList ports;
    std::array<GaugeModel, ChannelCount> gauges;
    std::unique_ptr<TProgramArmFrm> window;
    QToolButton* button = nullptr;
    QAction* autoFind = nullptr;
    QAction* keep = nullptr;
    QAction* forget = nullptr;
};

TEST_F(DeviceOptionsWindowTest, ControlsShowChangeAndForgetTheOptions) {
    // Unbound, nothing can be chosen.
    EXPECT_FALSE(autoFind->isEnabled());
    EXPECT_FALSE(keep->isEnabled());
    EXPECT_FALSE(forget->isEnabled());

    DeviceOptions options(File());
    window->setDeviceOptions(&options);
    EXPECT_EQ(button->text(), QStringLiteral("Options"));
    EXPECT_EQ(button->menu()->actions().first(), autoFind);
    EXPECT_EQ(autoFind->text(), QStringLiteral("Find programmers when plugged in"));
    EXPECT_EQ(keep->text(), QStringLiteral("Keep channels by programmer"));
    EXPECT_TRUE(autoFind->isChecked());
    EXPECT_FALSE(keep->isChecked());
    EXPECT_FALSE(forget->isEnabled()) << "nothing to forget";

    // The operator's choices reach the options and their file; the menu follows the options.
    keep->trigger();
    autoFind->trigger();
    EXPECT_TRUE(options.keepChannels());
    EXPECT_FALSE(options.findWhenPluggedIn());
    EXPECT_TRUE(DeviceOptions(File()).keepChannels());
    EXPECT_FALSE(DeviceOptions(File()).findWhenPluggedIn());
    options.setFindWhenPluggedIn(true);
    EXPECT_TRUE(autoFind->isChecked());

    // Programmers remembered by the core show on the item, which forgets them.
    options.remember(3, QStringLiteral("usb:A5XK3RJT"));
    EXPECT_TRUE(forget->isEnabled());
    EXPECT_TRUE(forget->toolTip().contains(QStringLiteral("Channel 3: usb:A5XK3RJT")))
        << forget->toolTip().toStdString();
    forget->trigger();
    EXPECT_EQ(options.kept(), ChannelKeys{});
    EXPECT_EQ(DeviceOptions(File()).kept(), ChannelKeys{});
    EXPECT_FALSE(forget->isEnabled());
    EXPECT_TRUE(keep->isChecked()) << "forgetting the table keeps the option";
}

} // namespace
