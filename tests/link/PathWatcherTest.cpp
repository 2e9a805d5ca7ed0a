// The watcher of --port paths: links that appear, vanish, come back or point elsewhere, in a
// folder that may itself not exist yet.
#include "PathWatcher.h"
#include "EventLoopWait.h"
#include "LinkTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace corvex;
using namespace corvex::test;

namespace {

// Generous: the watcher reacts within a poll interval, but a loaded machine may be slow.
constexpr int EventBoundMs = 10000;

class PathWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureCoreApp();
        ASSERT_TRUE(m_dir.isValid());
        for (const char* name : {"ttyA", "ttyB"}) {
            QFile file(m_dir.filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }
    QString Path(const QString& name) const { return m_dir.filePath(name); }
    // Waits until the watcher has reported `count` events in all.
    bool WaitEvents(qsizetype count) {
        return WaitFor([&] { return events.size() >= count; }, EventBoundMs);
    }
    void Watch(PathWatcher& watcher) {
        QObject::connect(&watcher, &DeviceWatcher::appeared,
                         [this](const QString& d) { events << QStringLiteral("+") + d; });
        QObject::connect(&watcher, &DeviceWatcher::disappeared,
                         [this](const QString& d) { events << QStringLiteral("-") + d; });
        ASSERT_TRUE(watcher.start());
    }

    QStringList events;

private:
    QTemporaryDir m_dir;
};

TEST_F(PathWatcherTest, ReportsLinksThatComeGoAndPointElsewhere) {
    const QString present = Path(QStringLiteral("present"));
    ASSERT_TRUE(QFile::link(Path(QStringLiteral("ttyA")), present));
    const QString unit = Path(QStringLiteral("by-id/unit1")); // its folder comes later
    PathWatcher watcher({present, unit});
    Watch(watcher);

    // What is there at start is the starting point, not news.
    watcher.check();
    EXPECT_TRUE(events.isEmpty()) << events.join(' ').toStdString();

    ASSERT_TRUE(QDir().mkpath(Path(QStringLiteral("by-id"))));
    ASSERT_TRUE(QFile::link(Path(QStringLiteral("ttyA")), unit));
    ASSERT_TRUE(WaitEvents(1));
    EXPECT_EQ(events, QStringList{"+" + unit});

    ASSERT_TRUE(QFile::remove(unit));
    ASSERT_TRUE(WaitEvents(2));
    EXPECT_EQ(events.last(), "-" + unit);

    // Made again and pointed at another device before the watcher looked: gone, then back.
    ASSERT_TRUE(QFile::link(Path(QStringLiteral("ttyA")), unit));
    ASSERT_TRUE(WaitEvents(3));
    ASSERT_TRUE(QFile::remove(unit));
    ASSERT_TRUE(QFile::link(Path(QStringLiteral("ttyB")), unit));
    watcher.check();
    ASSERT_TRUE(WaitEvents(5));
    EXPECT_EQ(events.mid(2), (QStringList{"+" + unit, "-" + unit, "+" + unit}));

    // A link whose target goes is gone too, though the link itself stays.
    ASSERT_TRUE(QFile::remove(Path(QStringLiteral("ttyA"))));
    ASSERT_TRUE(WaitEvents(6));
    EXPECT_EQ(events.last(), "-" + present);
    EXPECT_EQ(events.size(), 6) << events.join(' ').toStdString();
}

} // namespace
