// The [Logs] and [Disk] settings as a site writes them by hand: the defaults without them, every
// value taken in its shape, and a value of another shape named in one line with its default used.
#include "StorageSettings.h"

#include "UserSettingsFolder.h"

#include <gtest/gtest.h>

using namespace corvex;

TEST(StorageSettingsTest, ValuesOfTheirShapeAreTakenAndOthersNamedWithTheDefaultUsed) {
    const struct {
        const char* ini;
        ProductionLogHolds holds;
        int compressDays;
        std::optional<int> deleteDays;
        qint64 warnMB;
        qint64 stopMB;
        const char* problem; // contained in the problem line; none when empty
    } cases[] = {
        {"", ProductionLogHolds::SincePrevious, 7, std::nullopt, 2000, 300, ""},
        {"[Logs]\nProductionLogHolds=whole\nCompressAfterDays=0\nDeleteAfterDays=90\n"
         "[Disk]\nWarnFreeMB=5000\nStopFreeMB=1000\n",
         ProductionLogHolds::Whole, 0, 90, 5000, 1000, ""},
        {"[Logs]\nProductionLogHolds=Since-Previous\nDeleteAfterDays=\n",
         ProductionLogHolds::SincePrevious, 7, std::nullopt, 2000, 300, ""},
        {"[Logs]\nProductionLogHolds=all\nCompressAfterDays=-1\nDeleteAfterDays=0\n"
         "[Disk]\nWarnFreeMB=2GB\n",
         ProductionLogHolds::SincePrevious, 7, std::nullopt, 2000, 300,
         "Setting of the wrong shape, the default is used instead: Logs/ProductionLogHolds \"all\" "
         "(since-previous or whole); Logs/CompressAfterDays \"-1\" (a whole number of days from 0 "
         "to 36500); Logs/DeleteAfterDays \"0\" (a whole number of days from 1 to 36500, or "
         "nothing to keep the logs); Disk/WarnFreeMB \"2GB\" (a whole number of MB from 0 on)."},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index);
        test::UserSettingsFolder folder;
        folder.MoveTo(QStringLiteral("case%1").arg(index++));
        ASSERT_TRUE(folder.WriteIni(c.ini));
        const StorageSettings s = StorageSettings::FromSettings();
        EXPECT_EQ(s.logs.productionLogHolds, c.holds);
        EXPECT_EQ(s.logs.compressAfterDays, c.compressDays);
        EXPECT_EQ(s.logs.deleteAfterDays, c.deleteDays);
        EXPECT_EQ(s.disk.warnFreeMB, c.warnMB);
        EXPECT_EQ(s.disk.stopFreeMB, c.stopMB);
        EXPECT_EQ(s.problem, QString(c.problem));
    }
}
