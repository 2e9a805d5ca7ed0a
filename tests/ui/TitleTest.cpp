// The titles of the windows as the desktop shows them. On X11 and Windows, Qt appends the
// application display name to every caption; so the windows are shown on an X server of the
// test's own (Xvfb) and their titles are read back from the server, the way a window manager
// reads them. The application is named as the program names itself. Skipped where Xvfb cannot
// be started.
#include "AboutForm.h"
#include "AppIdentity.h"
#include "Display.h"
#include "GaugeModel.h"
#include "MainWindow.h"
#include "MessageLog.h"
#include "OfsAddrForm.h"
#include "PortList.h"
#include "QtPrompt.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvex;

static void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

constexpr int ServerStartMs = 20000;

pid_t g_server = -1;
bool g_onX = false;

// Starts Xvfb on a display number it picks itself and returns that number, or -1.
int StartServer() {
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The server goes with the test, however the test ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::close(fds[0]);
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet >= 0) {
            ::dup2(quiet, STDOUT_FILENO);
            ::dup2(quiet, STDERR_FILENO);
        }
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                 "-nolisten", "tcp", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    g_server = pid;
    // The server writes its display number once it accepts clients.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, ServerStartMs) > 0) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty())
        return -1;
    return std::atoi(number.c_str());
}

void StopServer() {
    if (g_server <= 0)
        return;
    ::kill(g_server, SIGTERM);
    int status = 0;
    ::waitpid(g_server, &status, 0);
    g_server = -1;
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// The window's _NET_WM_NAME on the server: the title a window manager shows.
QString ShownTitle(QWidget* w) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return QStringLiteral("<not on X11>");
    xcb_connection_t* c = x11->connection();
    const auto window = static_cast<xcb_window_t>(w->winId());
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, Atom(c, "_NET_WM_NAME"), Atom(c, "UTF8_STRING"), 0, 1024),
        nullptr);
    QString title;
    if (reply) {
        title = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply)),
                                  xcb_get_property_value_length(reply));
        std::free(reply);
    }
    return title;
}

class TitleTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_onX)
            GTEST_SKIP() << "no X server (Xvfb) to show windows on";
        window = std::make_unique<TProgramArmFrm>(
            log, display,
            std::array<GaugeModel*, ChannelCount>{&gauges[0], &gauges[1], &gauges[2], &gauges[3]},
            ports);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // The title shown for the modal box that `open` opens, which is then closed.
    QString ModalTitle(const std::function<void()>& open) {
        QString title;
        QTimer::singleShot(0, [&] {
            if (!QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; },
                                 10000))
                return;
            QWidget* box = QApplication::activeModalWidget();
            title = ShownTitle(box);
            if (auto* dialog = qobject_cast<QDialog*>(box))
                dialog->accept();
        });
        open();
        return title;
    }

    MessageLog log;
    corvex::Display display;
    PortList ports;
    std::array<GaugeModel, ChannelCount> gauges;
    std::unique_ptr<TProgramArmFrm> window;
};

} // namespace

TEST_F(TitleTest, MainWindowShowsItsCaptionAlone) {
    EXPECT_EQ(ShownTitle(window.get()), "Corvex718KLT Programmer Wizard");
    window->setWindowTitle("Corvex718KLT Programmer Wizard [DEMO]");
    EXPECT_EQ(ShownTitle(window.get()), "Corvex718KLT Programmer Wizard [DEMO]");
}

TEST_F(TitleTest, AboutAndOffsetDialogsShowTheirCaptionsAlone) {
    TAboutForm about(window.get());
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    EXPECT_EQ(ShownTitle(&about), "About");

    QtPrompt prompt(window.get());
    TFormOfsAddr& offset = prompt.offsetDialog();
    EXPECT_EQ(ModalTitle([&] { prompt.OffsetText("0x00000000"); }), "设置BIN文件偏移地址");
    EXPECT_EQ(offset.windowTitle(), "设置BIN文件偏移地址");
}

TEST_F(TitleTest, MessageBoxesCarryTheWindowsCaption) {
    QtPrompt prompt(window.get());
    EXPECT_EQ(ModalTitle([&] { prompt.Information("Please load object file!"); }),
              "Corvex718KLT Programmer Wizard");
    window->setWindowTitle("Corvex718KLT Programmer Wizard [DEMO]");
    EXPECT_EQ(ModalTitle([&] { prompt.Error("'1z' is not a valid integer value"); }),
              "Corvex718KLT Programmer Wizard [DEMO]");
    QtPrompt windowless(nullptr);
    EXPECT_EQ(ModalTitle([&] { windowless.Information("No data to be saved!"); }),
              "Corvex718KLT Programmer Wizard");
}

int main(int argc, char** argv) {
    const int display = StartServer();
    if (display >= 0) {
        qputenv("DISPLAY", QByteArray(":") + QByteArray::number(display));
        qputenv("QT_QPA_PLATFORM", "xcb");
        g_onX = true;
    } else {
        StopServer();
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        SetApplicationIdentity();
        ::testing::InitGoogleTest(&argc, argv);
        result = corvex::test::RunAllTests();
    }
    StopServer();
    return result;
}
