// The free-space watch through its seam: the level follows the folder with the least space, with
// one log line for each change and a small margin before a level is left; below the stop level it
// refuses chip commands; what it saw can be read as plain values.
#include "DiskWatch.h"
#include "MessageLog.h"

#include "EventLoopWait.h"

#include <QHash>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace corvex;

namespace {

struct Watch : ::testing::Test {
    MessageLog log;
    DiskWatch watch{log};
    // Free MB of each folder; a folder missing here cannot be read.
    QHash<QString, qint64> freeMB;

    void SetUp() override {
        watch.setFreeBytes([this](const QString& folder) -> std::optional<qint64> {
            if (!freeMB.contains(folder))
                return std::nullopt;
            return freeMB.value(folder) * DiskWatch::BytesPerMB;
        });
        watch.setFolder("start-up folder", "/logs");
        watch.setFolder("records folder", "/records");
    }

    // The lines the last check added.
    QStringList CheckLines() {
        const int before = log.lineCount();
        watch.Check();
        return log.lines().mid(before);
    }
};

} // namespace

TEST_F(Watch, LevelsFollowTheLowestFolderWithOneLineForEachChange) {
    const struct {
        qint64 logs;
        qint64 records; // -1: cannot be read
        DiskLevel level;
        const char* line; // how the one new line ends; no line when empty
    } steps[] = {
        {5000, 8000, DiskLevel::Ok, ""},
        {1999, 8000, DiskLevel::Warn,
         "Disk space is low: 1999 MB free in /logs (the start-up folder), below the warning "
         "level of 2000 MB."},
        {1500, 8000, DiskLevel::Warn, ""},
        {299, 8000, DiskLevel::Stop,
         "Disk space is too low: 299 MB free in /logs (the start-up folder), below the stop level "
         "of 300 MB. No new chip command starts until space is freed; stand-alone results are "
         "still counted and recorded."},
        // A level is left a twentieth above it.
        {314, 8000, DiskLevel::Stop, ""},
        {315, 8000, DiskLevel::Warn,
         "Disk space is above the stop level of 300 MB again: 315 MB free in /logs (the start-up "
         "folder). Chip commands start again; space is still low."},
        {2099, 8000, DiskLevel::Warn, ""},
        {2100, 8000, DiskLevel::Ok,
         "Disk space has recovered: 2100 MB free in /logs (the start-up folder), above the warning "
         "level of 2000 MB."},
        // Straight from enough to too little, on the other folder.
        {9000, 100, DiskLevel::Stop,
         "Disk space is too low: 100 MB free in /records (the records folder), below the stop "
         "level of 300 MB. No new chip command starts until space is freed; stand-alone results "
         "are still counted and recorded."},
        // A folder that cannot be read does not count; with none readable the level stays.
        {9000, -1, DiskLevel::Ok,
         "Disk space has recovered: 9000 MB free in /logs (the start-up folder), above the warning "
         "level of 2000 MB."},
        {-1, 150, DiskLevel::Stop,
         "Disk space is too low: 150 MB free in /records (the records folder), below the stop "
         "level of 300 MB. No new chip command starts until space is freed; stand-alone results "
         "are still counted and recorded."},
        {-1, -1, DiskLevel::Stop, ""},
    };
    int index = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(index++);
        freeMB.clear();
        if (step.logs >= 0)
            freeMB["/logs"] = step.logs;
        if (step.records >= 0)
            freeMB["/records"] = step.records;
        const QStringList lines = CheckLines();
        EXPECT_EQ(watch.level(), step.level);
        if (*step.line == '\0') {
            EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        } else {
            ASSERT_EQ(lines.size(), 1);
            EXPECT_TRUE(lines[0].endsWith(QString(step.line))) << lines[0].toStdString();
        }
    }
}

TEST_F(Watch, BelowTheStopLevelChipCommandsAreRefusedAndTheStateReadsAsPlainValues) {
    freeMB = {{"/logs", 1800}, {"/records", 2500}};
    EXPECT_EQ(watch.Refusal(), std::nullopt);
    EXPECT_EQ(watch.warningText(), "Low disk space: 1800 MB free in /logs");
    DiskState state = watch.state();
    EXPECT_EQ(state.level, DiskLevel::Warn);
    ASSERT_EQ(state.folders.size(), 2);
    EXPECT_EQ(state.folders[0].role, "start-up folder");
    EXPECT_EQ(state.folders[0].path, "/logs");
    EXPECT_EQ(state.folders[0].freeMB, 1800);
    EXPECT_EQ(state.folders[1].freeMB, 2500);
    EXPECT_EQ(state.lowest, 0);

    // The refusal reads the space again: no check has to come first.
    freeMB["/records"] = 42;
    const std::optional<QString> refusal = watch.Refusal();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "No chip command starts: 42 MB free in /records (the records folder), "
                        "below the stop level of 300 MB. Free some space on that disk first.");
    EXPECT_EQ(watch.warningText(), "Disk full: 42 MB free in /records; no chip command starts");
    state = watch.state();
    EXPECT_EQ(state.lowest, 1);
    EXPECT_EQ(state.folders[1].freeMB, 42);

    // A folder no longer watched no longer counts.
    watch.setFolder("records folder", QString());
    watch.Check();
    EXPECT_EQ(watch.state().folders.size(), 1);
    EXPECT_EQ(watch.level(), DiskLevel::Warn);
}

TEST_F(Watch, LevelsComeFromTheSettingsAndChangesAreAnnounced) {
    watch.setLevels(DiskLevels{500, 50});
    int changes = 0;
    QObject::connect(&watch, &DiskWatch::changed, [&changes] { ++changes; });
    freeMB = {{"/logs", 600}, {"/records", 600}};
    watch.Check();
    EXPECT_EQ(watch.level(), DiskLevel::Ok);
    EXPECT_EQ(changes, 1);
    watch.Check();
    EXPECT_EQ(changes, 1); // nothing new
    freeMB["/logs"] = 49;
    watch.Check();
    EXPECT_EQ(watch.level(), DiskLevel::Stop);
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(log.lines().last().contains("below the stop level of 50 MB"));
}

// The file system's own figure: a real folder has some free space, a folder not made yet is
// measured at its nearest existing parent.
TEST(DiskWatchSystem, ReadsTheFreeSpaceOfAFolderOrItsNearestParent) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::optional<qint64> here = DiskWatch::SystemFreeBytes(dir.path());
    ASSERT_TRUE(here);
    EXPECT_GT(*here, 0);
    const std::optional<qint64> below = DiskWatch::SystemFreeBytes(dir.filePath("not/made/yet"));
    ASSERT_TRUE(below);
    // The same file system, read a moment later.
    EXPECT_LT(std::abs(*below - *here), qint64(64) * DiskWatch::BytesPerMB);
}
