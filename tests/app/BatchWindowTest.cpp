// The window of a batch run that does not quit: the program's parts bound as the program binds
// them (host core, window, real dialogs, batch runner, the prompt relay between them), four
// simulated programmers in the process. While the batch steps run, message boxes go to standard
// error; once they are over the window is the operator's, and Load opens a real file dialog.
// With --quit the run keeps batch prompting to its end.
#include "BatchRunner.h"
#include "Commands.h"
#include "MainWindow.h"
#include "ProgrammerHost.h"
#include "QtPrompt.h"
#include "Relays.h"
#include "SimPortProvider.h"
#include "WindowBinding.h"

#include "EventLoopWait.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace corvex;
using corvex::test::WaitFor;

namespace {

constexpr int StepsBoundMs = 60000;

QString DemoImage() {
    return QString::fromLocal8Bit(qgetenv("CORVEX_SOURCE_DIR")) +
           QStringLiteral("/examples/demo.hex");
}

// The program's parts, bound as main() binds them.
struct Program {
    explicit Program(BatchOptions options)
        : sims(4), host(prompt, settings, sims),
          window(host.log(), host.display(),
                 {&host.gauge(1), &host.gauge(2), &host.gauge(3), &host.gauge(4)}, host.portList()),
          windowPrompt(&window), batchPrompt(options.binOffset), commands(host),
          batch(host, commands, options,
                [this](const QString& name, const QString& value, QString* error) {
                    return window.SetControlByName(name, value, error);
                }) {
        host.setOpenSettleMs(0);
        settings.setTarget(&window);
        window.setPrompt(&prompt);
        window.setSetupValues(&host.state().Setup);
        BindWindowToCore(window, host, commands);
        BindBatchPrompting(batch, prompt, batchPrompt, windowPrompt);
        batch.setLogOutput([](const QString&) {});
        QObject::connect(&batch, &BatchRunner::stepsFinished, [this] { stepsOver = true; });
    }

    void Start() {
        window.show();
        host.FormShow();
        host.setStartupDirectory(dir.path());
        batch.Start();
    }

    // Clicks Load; returns whether a real file-open dialog opened (it is closed at once).
    bool ClickLoadAndCloseTheDialog() {
        bool seen = false;
        QTimer watch;
        watch.setInterval(10);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                seen = dialog->isVisible() && dialog->acceptMode() == QFileDialog::AcceptOpen;
                dialog->reject();
            }
        });
        watch.start();
        auto* load = window.findChild<QToolButton*>(QStringLiteral("SpdBtnOpen"));
        EXPECT_NE(load, nullptr);
        if (!load)
            return false;
        // A disabled button opens no dialog either; that must not pass for "no dialog".
        EXPECT_TRUE(load->isEnabled());
        load->click(); // returns once the dialog is closed
        return seen;
    }

    // Closes every modal window that opens from now on, counting them: a box that opened while
    // the steps ran would wait for an operator who is not there.
    void WatchForModalWindows() {
        m_modalWatch.setInterval(10);
        QObject::connect(&m_modalWatch, &QTimer::timeout, [this] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                ++modalWindows;
                modal->close();
            }
        });
        m_modalWatch.start();
    }
    void StopWatchingModalWindows() { m_modalWatch.stop(); }

    QTemporaryDir dir;
    SettingsRelay settings;
    PromptRelay prompt;
    sim::SimPortProvider sims;
    ProgrammerHost host;
    TProgramArmFrm window;
    QtPrompt windowPrompt;
    BatchPrompt batchPrompt;
    Commands commands;
    BatchRunner batch;
    bool stepsOver = false;
    int modalWindows = 0;

private:
    QTimer m_modalWatch;
};

TEST(BatchWindow, TheWindowsOwnDialogsWorkOnceTheBatchStepsAreOver) {
    // A HEX file without its end-of-file record loads with a warning.
    QTemporaryDir files;
    const QString cut = files.filePath(QStringLiteral("cut.hex"));
    {
        QFile file(cut);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(":01800000017E\n") > 0);
    }
    BatchOptions options;
    // A file that does not load shows its message box while the steps run: it goes to
    // standard error instead of a box nobody is there to close. So does a batch step's refusal
    // of a file with a warning.
    options.loads = {DemoImage(), QStringLiteral("/nonexistent/missing.hex"), cut};
    options.keepGoing = true;
    Program program(options);
    program.WatchForModalWindows();
    testing::internal::CaptureStderr();
    program.Start();
    const bool over = WaitFor([&] { return program.stepsOver; }, StepsBoundMs);
    const std::string err = testing::internal::GetCapturedStderr();
    program.StopWatchingModalWindows();
    ASSERT_TRUE(over);
    EXPECT_EQ(program.modalWindows, 0);
    EXPECT_NE(err.find("/nonexistent/missing.hex\" was not loaded"), std::string::npos) << err;
    EXPECT_NE(err.find("Object file not loaded: a batch run takes no file that gives a load "
                       "warning"),
              std::string::npos)
        << err;
    // The window is the operator's: it takes the file as the Parts do, its warning logged.
    ImageController& images = program.host.imageController();
    ASSERT_TRUE(images.LoadObjectFile(cut, ImageController::LoadMode::LoadMore));
    EXPECT_EQ(images.loadWarnings(),
              QStringList{"\"cut.hex\" has no end-of-file record: it may have been cut short."});
    EXPECT_EQ(program.host.images().Main[0x8000], 0x01);

    EXPECT_TRUE(program.ClickLoadAndCloseTheDialog());
    // Cancelled: the image the batch loaded is still there.
    EXPECT_TRUE(program.host.images().ImageLoaded);
}

TEST(BatchWindow, WithQuitTheRunKeepsBatchPromptingToItsEnd) {
    BatchOptions options;
    options.loads = {DemoImage()};
    options.quit = true;
    Program program(options);
    std::optional<int> code;
    QObject::connect(&program.batch, &BatchRunner::finished, [&](int exit) { code = exit; });
    program.Start();
    ASSERT_TRUE(WaitFor([&] { return code.has_value(); }, StepsBoundMs));
    EXPECT_EQ(*code, ExitSuccess);
    EXPECT_FALSE(program.ClickLoadAndCloseTheDialog());
}

} // namespace
