// Jobs on a whole station as the engineer and the operator meet them: a job saved with every
// setting changed opens on a fresh station into the same controls, images and setup block; a
// file that is damaged in any way changes nothing; a locked job holds the operator to it until
// the right password; the digest confirmation stands before the first chip command; a signed
// job shows who signed it, and a station policy's rules refuse what is not released.
#include "StationRig.h"

#include "JobDialogs.h"
#include "NumberText.h"
#include "ObjectText.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace corvex;
using station::Station;

namespace corvex::sim {
void PrintTo(const SetupFields& f, std::ostream* os) {
    *os << "SetupFields{option " << int(f.optionFlags) << " signal " << int(f.signalFlags)
        << " protection " << int(f.protectionMode) << "/" << int(f.protectFlags) << " times "
        << int(f.inTime) << "/" << int(f.offTime) << "/" << int(f.powerOnTime) << " crc "
        << f.mainCrc << "/" << f.mainSum << "/" << f.eepCrc << "/" << f.eepAcc << " sn "
        << int(f.snEnable) << "/" << f.serialNumber << "/" << f.snAddress << " count "
        << int(f.countEnable) << "/" << f.countLimit << "}";
}
} // namespace corvex::sim

namespace {

const QString JobName = QStringLiteral("Line 3 widget");
const QString ChipPassword = QStringLiteral("Pa55-word!");
const QString UnlockPassword = QStringLiteral("open-sesame");

struct Setting {
    const char* name;
    const char* value;
};

// Every setting away from its default, in an order the operator could set them in. The chip
// type list has one item only, so MCUNameEdit cannot differ.
const Setting NonDefaultSettings[] = {
    {"ComBoxProt", "OCD Protection"},
    {"ComBoxPSW", "BL Password Used"},
    {"EditPSW", "Pa55-word!"},
    {"ChkBoxAuDT", "1"},
    {"SpinEditInTm", "600"},
    {"SpinEditOuTim", "900"},
    {"SpinEditPwr", "250"},
    {"ChkBoxShutPow", "0"},
    {"ChkBoxStrChip", "1"},
    {"CheckBoxRst", "0"},
    {"RadioGpVolt", "3.3V"},
    {"CheckBoxSN", "1"},
    {"ChkBoxSNLen", "1"},
    {"SNEdit", "0x00ABCDEF"},
    {"EditSNHW", "0x00000007"},
    {"GainEdit", "0x03"},
    {"AddrEdit", "0x0000FF00"},
    {"ChkBoxPCSN", "1"},
    {"SNOrderChk", "1"},
    {"ChkBoxSNDP", "1"}, // rewrites the two serial-number texts in decimal
    {"CheckBoxCtrl", "1"},
    {"SpinEditNum", "5000"},
    {"ChkBoxEep", "1"},
};

QByteArray Bytes(int count, int seed) {
    QByteArray b(count, 0);
    for (int i = 0; i < count; ++i)
        b[i] = static_cast<char>((i * 37 + seed * 11 + 1) & 0x7F);
    return b;
}

// An image of three ranges (two from an Intel HEX file, one raw binary at an offset), EEP data
// and every setting changed.
void PrepareEverything(Station& s) {
    using test::Bytes;
    const QString hex = s.path(QStringLiteral("widget.hex"));
    const QByteArray first = ::Bytes(32, 1);
    const QByteArray second = ::Bytes(48, 2);
    ASSERT_TRUE(test::WriteFile(
        hex, test::IntelData(0x0000, Bytes(first.begin(), first.end())) +
                 test::IntelData(0x4000, Bytes(second.begin(), second.end())) + test::IntelEof()));
    ASSERT_TRUE(s.host.imageController().LoadFile(hex, ImageController::LoadMode::Load));
    const QString bin = s.path(QStringLiteral("patch.bin"));
    ASSERT_TRUE(test::WriteFile(bin, ::Bytes(200, 3)));
    ASSERT_TRUE(s.host.imageController().LoadFile(bin, ImageController::LoadMode::LoadMore,
                                                  QStringLiteral("0x2005")));
    const QString eep = s.path(QStringLiteral("calib.bin"));
    ASSERT_TRUE(test::WriteFile(eep, ::Bytes(100, 4)));
    ASSERT_TRUE(s.host.imageController().LoadEepFile(eep));
    for (const Setting& setting : NonDefaultSettings) {
        QString error;
        ASSERT_TRUE(s.window->SetControlByName(setting.name, setting.value, &error))
            << setting.name << ": " << error.toStdString();
    }
}

QMap<QString, QString> AllValues(const Station& s) {
    QMap<QString, QString> values;
    for (const QString& name : JobSettingNames())
        values.insert(name, s.value(name));
    return values;
}

JobDetails Details(const QString& name = JobName, bool confirm = false,
                   const QString& password = {}) {
    JobDetails d;
    d.name = name;
    d.description = QStringLiteral("Rev C boards, first batch");
    d.confirmDigest = confirm;
    d.password = password;
    return d;
}

// Saves the station's state as a job through the Job menu, the details and file answered.
QString SaveThroughMenu(Station& s, const QString& file, const JobDetails& details, bool locked) {
    const QString path = s.path(file);
    s.jobPrompt.details.push_back(details);
    s.prompt.saveAnswers.push_back(path);
    s.Trigger(locked ? "SaveJobLocked1" : "SaveJob1");
    return path;
}

qsizetype LineIndex(const QStringList& lines, const QString& part) {
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines[i].contains(part))
            return i;
    return -1;
}

struct Snapshot {
    std::vector<std::uint8_t> main;
    std::vector<std::uint8_t> eep;
    bool loaded = false;
    QMap<QString, QString> values;
    QString product;
    QString caption;
    std::optional<JobIdentity> job;

    static Snapshot Of(Station& s) {
        return {s.host.images().Main,           s.host.images().Eep,
                s.host.images().ImageLoaded,    AllValues(s),
                s.host.display().productName(), s.window->windowTitle(),
                s.host.jobs().currentJob()};
    }
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

} // namespace

TEST(JobStationTest, RoundTripGivesTheSameControlsImagesAndSetupBlock) {
    Station engineer;
    ASSERT_TRUE(engineer.Start());
    PrepareEverything(engineer);
    const QMap<QString, QString> values = AllValues(engineer);
    const std::vector<std::uint8_t> main = engineer.host.images().Main;
    const std::vector<std::uint8_t> eep = engineer.host.images().Eep;
    engineer.commands.SpdBtnDownLoadClick();
    ASSERT_TRUE(engineer.WaitIdle());
    ASSERT_TRUE(engineer.model(1).setup().has_value());
    const sim::SetupFields fields = engineer.model(1).setup()->fields();
    const auto password = engineer.host.state().Setup.Password;

    const QString path =
        SaveThroughMenu(engineer, QStringLiteral("widget.cvxjob"), Details(), false);
    const QStringList savedLog = engineer.host.log().lines();
    const QString digest = ReadJobFile(path).digest;
    ASSERT_EQ(digest.size(), 64) << savedLog.join('\n').toStdString();
    EXPECT_TRUE(savedLog.last().endsWith(
        QStringLiteral("Job \"%1\" saved to \"%2\", digest %3.").arg(JobName, path, digest)));

    // A fresh station, every control at its default: then the job.
    Station line;
    ASSERT_TRUE(line.Start());
    const QMap<QString, QString> defaults = AllValues(line);
    for (const QString& name : JobSettingNames()) {
        if (name != QLatin1String("MCUNameEdit")) {
            EXPECT_NE(defaults[name], values[name]) << name.toStdString() << " is not changed";
        }
    }
    const int logBefore = line.host.log().lineCount();
    line.prompt.openAnswers.push_back(path);
    line.jobPrompt.secrets.push_back(ChipPassword);
    line.Trigger("OpenJob1");
    EXPECT_EQ(line.jobPrompt.secretsAsked, QList{JobPrompt::Secret::ChipPassword});
    ASSERT_TRUE(line.host.jobs().isOpen()) << line.prompt.errors.join('\n').toStdString();

    EXPECT_EQ(AllValues(line), values);
    EXPECT_TRUE(line.host.images().Main == main);
    EXPECT_TRUE(line.host.images().Eep == eep);
    EXPECT_TRUE(line.host.images().ImageLoaded);
    EXPECT_EQ(line.host.imageController().binaryOffset(), std::optional<std::uint32_t>(0x2005));
    EXPECT_EQ(line.host.display().productName(), "widget.hex");

    line.commands.SpdBtnDownLoadClick();
    ASSERT_TRUE(line.WaitIdle());
    ASSERT_TRUE(line.model(1).setup().has_value());
    EXPECT_EQ(line.model(1).setup()->fields(), fields);
    EXPECT_TRUE(
        std::ranges::equal(line.model(1).downloadedMain(), engineer.model(1).downloadedMain()));
    EXPECT_TRUE(
        std::ranges::equal(line.model(1).downloadedEep(), engineer.model(1).downloadedEep()));
    EXPECT_EQ(line.host.state().Setup.Password, password);

    // Loads first, with their usual lines, then the settings through their handlers, then the
    // one line with the job's name and digest.
    const QStringList opened = line.host.log().lines().mid(logBefore);
    const qsizetype load =
        LineIndex(opened, QStringLiteral("Load object file of \"%1\".").arg(path));
    const qsizetype eepLoad =
        LineIndex(opened, QStringLiteral("Load Info Data file of \"%1\"").arg(path));
    const qsizetype handler = LineIndex(opened, QStringLiteral("Auto-Chip Detection is used!"));
    const qsizetype done = LineIndex(
        opened, QStringLiteral("Job \"%1\" opened, digest %2.").arg(JobName, digest.left(16)));
    EXPECT_GE(load, 0);
    EXPECT_GT(eepLoad, load);
    EXPECT_GT(handler, eepLoad);
    EXPECT_GT(done, handler);
    EXPECT_EQ(LineIndex(opened, QStringLiteral("Job \"%1\" changed").arg(JobName)), -1);
    EXPECT_EQ(line.window->windowTitle(),
              QStringLiteral("%1 - Corvex718KLT Programmer Wizard").arg(JobName));
    EXPECT_EQ(line.host.jobs().currentJob(), (JobIdentity{JobName, digest, path, {}, {}}));
}

// Opening sets each control whatever its state on the station: disabled by a handler, or
// holding a text that "S/N Decimal Display" could not rewrite.
TEST(JobStationTest, OpeningSetsEveryControlWhateverItsStateBefore) {
    Station engineer;
    ASSERT_TRUE(engineer.Start());
    const QString image = engineer.path(QStringLiteral("small.bin"));
    ASSERT_TRUE(test::WriteFile(image, ::Bytes(64, 5)));
    ASSERT_TRUE(engineer.host.imageController().LoadFile(image, ImageController::LoadMode::Load));
    // Values typed while their check box was on, then the box turned off: they stay, disabled.
    for (const Setting& setting :
         {Setting{"CheckBoxSN", "1"}, Setting{"SNEdit", "0x00000042"}, Setting{"ChkBoxSNDP", "1"},
          Setting{"CheckBoxSN", "0"}, Setting{"ChkBoxAuDT", "1"}, Setting{"SpinEditInTm", "900"},
          Setting{"ChkBoxAuDT", "0"}})
        ASSERT_TRUE(engineer.window->SetControlByName(setting.name, setting.value)) << setting.name;
    const QString path = engineer.path(QStringLiteral("off.cvxjob"));
    ASSERT_TRUE(engineer.host.jobs().SaveJob(path, Details(), false));

    Station line;
    ASSERT_TRUE(line.Start());
    ASSERT_TRUE(line.window->SetControlByName("CheckBoxSN", "1"));
    // Typed by the operator (--set takes only numbers).
    line.window->findChild<QLineEdit*>("SNEdit")->setText("bad");
    ASSERT_TRUE(line.host.jobs().OpenJob(path));
    EXPECT_TRUE(line.prompt.allMessages().isEmpty())
        << line.prompt.allMessages().join('\n').toStdString();
    EXPECT_EQ(AllValues(line), AllValues(engineer));
    EXPECT_EQ(line.value("SNEdit"), "66");
    EXPECT_FALSE(line.window->findChild<QWidget*>("SNEdit")->isEnabled());
    EXPECT_TRUE(line.host.jobs().currentJob().has_value());
}

TEST(JobStationTest, ChipResultsCarryTheOpenJobsNameAndDigest) {
    Station s;
    ASSERT_TRUE(s.Start());
    const QString image = s.path(QStringLiteral("small.bin"));
    ASSERT_TRUE(test::WriteFile(image, ::Bytes(64, 5)));
    ASSERT_TRUE(s.host.imageController().LoadFile(image, ImageController::LoadMode::Load));
    QList<ChipEvent> events;
    QObject::connect(&s.host, &ProgrammerHost::chipResult,
                     [&](const ChipEvent& e) { events << e; });
    ASSERT_TRUE(s.host.jobs().SaveJob(s.path(QStringLiteral("lot.cvxjob")), Details(), false));
    const std::optional<JobIdentity> job = s.host.jobs().currentJob();
    ASSERT_TRUE(job.has_value());
    s.commands.SpdBtnBlankClick();
    ASSERT_TRUE(s.WaitIdle());
    s.host.jobs().CloseJobClick();
    s.commands.SpdBtnBlankClick();
    ASSERT_TRUE(s.WaitIdle());

    const int units = s.provider.unitCount();
    ASSERT_EQ(events.size(), 2 * units);
    for (int i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        const bool whileOpen = i < units;
        EXPECT_EQ(events[i].job, whileOpen ? JobName : QString());
        EXPECT_EQ(events[i].jobDigest, whileOpen ? job->digest : QString());
    }
}

TEST(JobStationTest, ARefusedJobChangesNothing) {
    Station s;
    ASSERT_TRUE(s.Start());
    PrepareEverything(s);
    const QString good = s.path(QStringLiteral("good.cvxjob"));
    ASSERT_TRUE(s.host.jobs().SaveJob(good, Details(), false));
    const QByteArray text = test::ReadFile(good);
    ASSERT_FALSE(text.isEmpty());

    // Then the engineer goes on working: another image and other settings.
    ASSERT_TRUE(s.window->SetControlByName("SpinEditPwr", "770"));
    ASSERT_TRUE(s.window->SetControlByName("CheckBoxSN", "0"));
    const QString other = s.path(QStringLiteral("other.bin"));
    ASSERT_TRUE(test::WriteFile(other, QByteArray(64, '\x5A')));
    ASSERT_TRUE(s.host.imageController().LoadFile(other, ImageController::LoadMode::Load));
    const Snapshot before = Snapshot::Of(s);

    QJsonObject newer = QJsonDocument::fromJson(text).object();
    newer["version"] = 4;
    QByteArray edited = text;
    const qsizetype digit = edited.indexOf('"', edited.indexOf("\"data\": [") + 9) + 1;
    edited[digit] = edited[digit] == '0' ? '1' : '0';
    const struct {
        const char* what;
        QByteArray bytes;
        std::optional<QString> chipPassword;
        const char* errorPart;
    } cases[] = {
        {"edited by one byte", edited, ChipPassword, "was changed after it was saved"},
        {"cut short", text.left(text.size() * 2 / 3), ChipPassword, "is cut short"},
        {"newer version", QJsonDocument(newer).toJson(), ChipPassword, "format version 4"},
        {"not JSON", "S00600004844521B\nS9030000FC\n", ChipPassword, "not JSON text"},
        {"wrong chip password", text, QStringLiteral("Pa55-word?"), "not the one job"},
        {"chip password not given", text, std::nullopt, "the password was not given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = s.path(QStringLiteral("bad.cvxjob"));
        ASSERT_TRUE(test::WriteFile(path, c.bytes));
        s.prompt.clearMessages();
        EXPECT_FALSE(s.host.jobs().OpenJob(path, c.chipPassword));
        ASSERT_EQ(s.prompt.errors.size(), 1);
        EXPECT_TRUE(s.prompt.errors[0].contains(QString::fromUtf8(c.errorPart)))
            << s.prompt.errors[0].toStdString();
        EXPECT_TRUE(s.prompt.errors[0].endsWith("The image and settings are unchanged."));
        EXPECT_TRUE(s.host.log().lines().last().contains("Job not opened: "));
        EXPECT_TRUE(Snapshot::Of(s) == before);
    }
    // The good file still opens, so each refusal was the flaw's doing.
    EXPECT_TRUE(s.host.jobs().OpenJob(good, ChipPassword));
}

TEST(JobStationTest, LockedJobHoldsTheOperatorToItUntilUnlocked) {
    Station engineer;
    ASSERT_TRUE(engineer.Start());
    PrepareEverything(engineer);
    // On-line S/N is ticked: a locked job takes its numbers from a pool.
    engineer.UseSerialPool();
    const QString path = SaveThroughMenu(engineer, QStringLiteral("locked.cvxjob"),
                                         Details(JobName, false, UnlockPassword), true);
    EXPECT_EQ(engineer.jobPrompt.detailsLocked, QList<bool>{true});
    EXPECT_FALSE(engineer.host.jobs().isLocked()); // the engineer who saved it stays free

    // Neither password is in the file; the lock is a salted hash that is not the password.
    const QByteArray text = test::ReadFile(path);
    ASSERT_FALSE(text.isEmpty());
    EXPECT_FALSE(text.contains(UnlockPassword.toUtf8()));
    EXPECT_FALSE(text.contains(ChipPassword.toUtf8()));
    const JobReadResult read = ParseJob(text);
    ASSERT_TRUE(read.ok() && read.job.lock);
    EXPECT_NE(read.job.lock->hash, UnlockPassword.toUtf8());
    EXPECT_FALSE(read.job.lock->hash.toHex().contains(UnlockPassword.toUtf8().toHex()));
    EXPECT_TRUE(read.job.lock->Matches(UnlockPassword));
    // New hashes take the 600,000 iterations of the current advice.
    EXPECT_EQ(read.job.lock->iterations, 600'000);
    ASSERT_TRUE(read.job.chipPassword.has_value());
    EXPECT_EQ(read.job.chipPassword->iterations, 600'000);

    Station line;
    ASSERT_TRUE(line.Start());
    ASSERT_TRUE(line.host.jobs().OpenJob(path, ChipPassword));
    ASSERT_TRUE(line.host.jobs().isLocked());
    EXPECT_TRUE(line.host.log().lines().last().contains(
        QStringLiteral("Job \"%1\" opened in operator mode, digest ").arg(JobName)));
    EXPECT_EQ(line.window->windowTitle(),
              QStringLiteral("%1 [locked] - Corvex718KLT Programmer Wizard").arg(JobName));

    // Every setting and every way of changing the job is disabled; chip commands are not.
    for (const QString& name : JobSettingNames()) {
        auto* w = line.window->findChild<QWidget*>(name);
        ASSERT_NE(w, nullptr);
        EXPECT_FALSE(w->isEnabled()) << name.toStdString();
    }
    for (const char* name : {"SpdBtnOpen", "SpdBtnLD2"})
        EXPECT_FALSE(line.window->findChild<QToolButton*>(name)->isEnabled()) << name;
    for (const char* name : {"Execute1", "LoadEepData1", "LoadEEPDataFmFile", "OpenJob1",
                             "SaveJob1", "SaveJobLocked1", "CloseJob1"})
        EXPECT_FALSE(line.window->findChild<QAction*>(name)->isEnabled()) << name;
    EXPECT_TRUE(line.window->findChild<QAction*>("UnlockJob1")->isEnabled());
    for (const char* name : {"AutoSpdBtn", "SpdBtnProg", "SpdBtnVerify", "SpdBtnBlank",
                             "SpdBtnErase", "SpdBtnDownLoad", "SpeedButtonRD", "SpdBtnEncyPrg"})
        EXPECT_TRUE(line.window->findChild<QToolButton*>(name)->isEnabled()) << name;
    for (const char* name : {"SaveFile1", "SaveEepData1"})
        EXPECT_TRUE(line.window->findChild<QAction*>(name)->isEnabled()) << name;

    // Setting by name and loading are refused; chip commands run on the job's data.
    QString error;
    EXPECT_FALSE(line.window->SetControlByName("SpinEditPwr", "10", &error));
    EXPECT_TRUE(error.contains("is disabled")) << error.toStdString();
    RunWindowCommand(WindowCommand::Load, line.host, line.commands, {});
    RunWindowCommand(WindowCommand::OpenJob, line.host, line.commands, {});
    EXPECT_EQ(line.prompt.openCalls, 0);
    EXPECT_EQ(line.prompt.informations.size(), 2);
    EXPECT_TRUE(line.prompt.informations[0].contains("is locked"))
        << line.prompt.informations[0].toStdString();
    line.commands.AutoSpdBtnClick();
    ASSERT_TRUE(line.WaitIdle());
    EXPECT_TRUE(std::ranges::equal(line.model(1).chip().flash(),
                                   std::span(line.host.images().Main).first(0x10000)));

    // Two wrong passwords, then the right one.
    line.prompt.clearMessages();
    line.jobPrompt.secrets = {QStringLiteral("open-sesamE"), QStringLiteral("")};
    line.Trigger("UnlockJob1");
    line.Trigger("UnlockJob1");
    EXPECT_TRUE(line.host.jobs().isLocked());
    EXPECT_EQ(line.prompt.informations, (QStringList{"Wrong password.", "Wrong password."}));
    line.jobPrompt.secrets = {UnlockPassword};
    line.Trigger("UnlockJob1");
    EXPECT_FALSE(line.host.jobs().isLocked());
    EXPECT_EQ(line.window->windowTitle(),
              QStringLiteral("%1 - Corvex718KLT Programmer Wizard").arg(JobName));
    // Each control is back in the state its handlers give it.
    for (const char* name : {"ComBoxProt", "EditPSW", "SNEdit", "EditSNHW", "SpinEditNum",
                             "SpinEditInTm", "RadioGpVolt0"})
        EXPECT_TRUE(line.window->findChild<QWidget*>(name)->isEnabled()) << name;
    EXPECT_TRUE(line.window->findChild<QAction*>("CloseJob1")->isEnabled());
    EXPECT_FALSE(line.window->findChild<QAction*>("UnlockJob1")->isEnabled());
    EXPECT_TRUE(line.window->SetControlByName("SpinEditPwr", "10"));
    // A change after the unlock: the job no longer describes the state.
    EXPECT_EQ(line.host.jobs().currentJob(), std::nullopt);
    EXPECT_EQ(line.window->windowTitle(),
              QStringLiteral("%1 * - Corvex718KLT Programmer Wizard").arg(JobName));
    line.Trigger("CloseJob1");
    EXPECT_EQ(line.window->windowTitle(), "Corvex718KLT Programmer Wizard");
    EXPECT_FALSE(line.host.jobs().isOpen());
}

TEST(JobStationTest, ThreeWrongPasswordsBlockUnlockForAMinute) {
    Station s;
    ASSERT_TRUE(s.Start());
    PrepareEverything(s);
    // On-line S/N is ticked: a locked job takes its numbers from a pool.
    s.UseSerialPool();
    const QString path = s.path(QStringLiteral("locked.cvxjob"));
    ASSERT_TRUE(s.host.jobs().SaveJob(path, Details(JobName, false, UnlockPassword), true));
    ASSERT_TRUE(s.host.jobs().OpenJob(path, ChipPassword));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(s.host.jobs().Unlock(QStringLiteral("guess%1").arg(i)));
    EXPECT_TRUE(s.prompt.informations.last().contains("blocked for a minute"));

    // During the minute the dialog is not even shown, the right password included.
    s.jobPrompt.secrets = {UnlockPassword};
    s.clockMs += 59'000;
    s.Trigger("UnlockJob1");
    EXPECT_TRUE(s.jobPrompt.secretsAsked.isEmpty());
    EXPECT_EQ(s.prompt.informations.last(),
              "Unlock is blocked for 1 more seconds after three wrong passwords.");
    EXPECT_FALSE(s.host.jobs().Unlock(UnlockPassword));
    EXPECT_TRUE(s.host.jobs().isLocked());

    s.clockMs += 1'000;
    s.Trigger("UnlockJob1");
    EXPECT_EQ(s.jobPrompt.secretsAsked, QList{JobPrompt::Secret::UnlockPassword});
    EXPECT_FALSE(s.host.jobs().isLocked());
}

// The block and the wrong tries before it are kept per job digest in the state folder: the next
// program on that folder goes on where the last one stopped until the minute is over, and the
// right password leaves nothing behind.
TEST(JobStationTest, TheUnlockBlockOutlastsARestart) {
    QTemporaryDir keep;
    ASSERT_TRUE(keep.isValid());
    const QString state = keep.filePath(QStringLiteral("state"));
    const QString path = keep.filePath(QStringLiteral("locked.cvxjob"));
    {
        Station engineer;
        ASSERT_TRUE(engineer.Start());
        PrepareEverything(engineer);
        // On-line S/N is ticked: a locked job takes its numbers from a pool.
        engineer.UseSerialPool();
        ASSERT_TRUE(
            engineer.host.jobs().SaveJob(path, Details(JobName, false, UnlockPassword), true));
    }
    // A program started at a time of the clocks, the job opened as the operator opens it.
    const auto restart = [&](qint64 ms) {
        auto s = std::make_unique<Station>();
        s->clockMs = ms;
        s->host.jobs().setUnlockStateFolder(state);
        EXPECT_TRUE(s->Start());
        EXPECT_TRUE(s->host.jobs().OpenJob(path, ChipPassword));
        EXPECT_TRUE(s->host.jobs().isLocked());
        return s;
    };
    constexpr qint64 Start = 5'000'000;
    auto s = restart(Start);
    EXPECT_FALSE(s->host.jobs().Unlock(QStringLiteral("guess-one")));
    EXPECT_FALSE(s->host.jobs().Unlock(QStringLiteral("guess-two")));

    // Two wrong tries, then a restart: the next wrong one is the third.
    s = restart(Start + 1'000);
    EXPECT_FALSE(s->host.jobs().Unlock(QStringLiteral("guess-three")));
    EXPECT_TRUE(s->prompt.informations.last().contains("blocked for a minute"));
    EXPECT_TRUE(QFileInfo::exists(QDir(state).filePath(QStringLiteral("unlock-blocks.json"))));

    // The computer's clock put back an hour: the block lasts a minute, not an hour more.
    s = restart(Start + 1'000 - 3'600'000);
    EXPECT_GE(LineIndex(s->host.log().lines(), "Unlock stays blocked for 60 more seconds"), 0);

    // Ten seconds after the block began: still blocked, the right password included.
    s = restart(Start + 11'000);
    EXPECT_GE(LineIndex(s->host.log().lines(), "Unlock stays blocked for 50 more seconds"), 0);
    s->jobPrompt.secrets = {UnlockPassword};
    s->Trigger("UnlockJob1");
    EXPECT_TRUE(s->jobPrompt.secretsAsked.isEmpty());
    EXPECT_EQ(s->prompt.informations.last(),
              "Unlock is blocked for 50 more seconds after three wrong passwords.");
    s->clockMs += 49'000;
    EXPECT_FALSE(s->host.jobs().Unlock(UnlockPassword));
    s->clockMs += 1'000;
    EXPECT_TRUE(s->host.jobs().Unlock(UnlockPassword));

    // Three fresh tries after the next restart.
    s = restart(s->clockMs);
    s->prompt.clearMessages();
    EXPECT_FALSE(s->host.jobs().Unlock(QStringLiteral("guess-a")));
    EXPECT_FALSE(s->host.jobs().Unlock(QStringLiteral("guess-b")));
    EXPECT_EQ(s->prompt.informations, (QStringList{"Wrong password.", "Wrong password."}));
}

// An unlock password has at least eight characters, counted as characters: a password of seven
// that takes eight UTF-16 code units is refused all the same.
TEST(JobStationTest, AShortUnlockPasswordLocksNothing) {
    Station s;
    ASSERT_TRUE(s.Start());
    PrepareEverything(s);
    s.UseSerialPool();
    const QString path = s.path(QStringLiteral("short.cvxjob"));
    const QString seven = QStringLiteral("\U0001F512abcdef");
    ASSERT_EQ(seven.size(), 8);
    EXPECT_FALSE(s.host.jobs().SaveJob(path, Details(JobName, false, seven), true));
    EXPECT_EQ(s.prompt.errors, QStringList{"An unlock password needs at least 8 characters."});
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(s.host.jobs().SaveJob(path, Details(JobName, false, seven + u'g'), true));
}

// The operator types the digits into the window's own dialog before the first chip command.
TEST(JobStationTest, DigestConfirmationInTheWindowBeforeTheFirstChipCommand) {
    Station s;
    ASSERT_TRUE(s.Start());
    PrepareEverything(s);
    ASSERT_TRUE(s.window->SetControlByName("EditPSW", ""));
    const QString path = s.path(QStringLiteral("confirm.cvxjob"));
    ASSERT_TRUE(s.host.jobs().SaveJob(path, Details(JobName, true), false));
    const qsizetype logBefore = s.host.log().lines().size();
    ASSERT_TRUE(s.host.jobs().OpenJob(path));
    const QString digest = s.host.jobs().currentJob()->digest;
    // The digits come from the work order: neither the log nor the dialog shows them first.
    const auto shown = [&] {
        return s.host.log().lines().mid(logBefore).join(u'\n').contains(digest.left(8),
                                                                        Qt::CaseInsensitive);
    };
    EXPECT_FALSE(shown());
    EXPECT_TRUE(s.host.log().lines().last().endsWith(
        QStringLiteral(" Job \"%1\" opened; the first chip command asks for its digest.")
            .arg(JobName)))
        << s.host.log().lines().last().toStdString();
    QtJobPrompt dialogs(s.window.get());
    s.host.jobs().setJobPrompt(&dialogs);

    int started = 0;
    QObject::connect(&s.commands, &Commands::channelStarted, [&](int) { ++started; });
    const auto answer = [&digest](const std::optional<QString>& text) {
        QTimer::singleShot(0, [text, digest] {
            auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->objectName(), "JobDigestDialog");
            EXPECT_TRUE(dialog->labelText().contains(JobName));
            EXPECT_TRUE(dialog->labelText().contains("as the work order gives them"));
            EXPECT_FALSE(dialog->labelText().contains(digest.left(8), Qt::CaseInsensitive));
            if (!text) {
                dialog->reject();
                return;
            }
            dialog->setTextValue(*text);
            dialog->accept();
        });
    };

    const int sentBefore = static_cast<int>(s.model(1).received().size());
    answer(std::nullopt);
    s.Trigger("AutoProgram1");
    answer(QStringLiteral("00000000"));
    s.commands.SpdBtnBlankClick();
    answer(digest.left(7)); // too few digits
    s.commands.SpeedButtonRDClick();
    EXPECT_EQ(started, 0);
    EXPECT_EQ(static_cast<int>(s.model(1).received().size()), sentBefore);
    EXPECT_TRUE(s.host.jobs().confirmationPending());
    EXPECT_TRUE(s.host.log().lines().last().contains("its digest is not confirmed"));
    EXPECT_EQ(s.prompt.informations.size(), 2);
    EXPECT_FALSE(shown());

    answer(digest.left(8).toUpper());
    s.commands.SpdBtnBlankClick();
    EXPECT_EQ(started, 2);
    EXPECT_FALSE(s.host.jobs().confirmationPending());
    // Once typed, the log names the digest as it names that of any job.
    EXPECT_GE(
        LineIndex(s.host.log().lines(),
                  QStringLiteral("Job \"%1\": digest %2 confirmed.").arg(JobName, digest.left(16))),
        0);
    ASSERT_TRUE(s.WaitIdle());
    // Once given, the confirmation holds for the commands that follow.
    s.commands.SpdBtnBlankClick();
    EXPECT_EQ(started, 4);
    ASSERT_TRUE(s.WaitIdle());
}

// A read-back in operator mode puts a chip's contents into the images; the job's own data goes
// back in before anything is programmed.
TEST(JobStationTest, OperatorModeProgramsTheJobsDataAfterARead) {
    Station s(1);
    ASSERT_TRUE(s.Start());
    PrepareEverything(s);
    // On-line S/N is ticked: a locked job takes its numbers from a pool.
    s.UseSerialPool();
    const QString path = s.path(QStringLiteral("locked.cvxjob"));
    ASSERT_TRUE(s.host.jobs().SaveJob(path, Details(JobName, false, UnlockPassword), true));
    ASSERT_TRUE(s.host.jobs().OpenJob(path, ChipPassword));
    const std::vector<std::uint8_t> jobImage = s.host.images().Main;
    const std::vector<std::uint8_t> jobEep = s.host.images().Eep;

    s.commands.SpeedButtonRDClick(); // a blank chip: the image reads all 0xFF
    ASSERT_TRUE(s.WaitIdle());
    s.commands.ReadChipEepData1Click();
    ASSERT_TRUE(s.WaitIdle());
    EXPECT_FALSE(s.host.images().Main == jobImage);
    EXPECT_EQ(s.value("ChkBoxEep"), "0"); // the blank EEP read back unticks it
    EXPECT_TRUE(s.host.jobs().currentJob().has_value());

    s.commands.SpdBtnDownLoadClick();
    ASSERT_TRUE(s.WaitIdle());
    EXPECT_TRUE(s.host.images().Main == jobImage);
    EXPECT_TRUE(s.host.images().Eep == jobEep);
    EXPECT_EQ(s.value("ChkBoxEep"), "1");
    EXPECT_GE(LineIndex(s.host.log().lines(), "a read-back replaced its data"), 0);
    EXPECT_TRUE(
        std::ranges::equal(s.model(1).downloadedMain(), std::span(jobImage).first(0x10000)));
    EXPECT_TRUE(std::ranges::equal(s.model(1).downloadedEep(), std::span(jobEep).first(0x2000)));
}

// Save Job's own dialog: OK only with a name, and for a locked job two equal passwords.
TEST(JobStationTest, SaveDialogAsksForNameAndTwoEqualPasswords) {
    Station s;
    ASSERT_TRUE(s.Start());
    PrepareEverything(s);
    // On-line S/N is ticked: a locked job takes its numbers from a pool.
    s.UseSerialPool();
    QtJobPrompt dialogs(s.window.get());
    s.host.jobs().setJobPrompt(&dialogs);
    s.prompt.saveAnswers.push_back(s.path(QStringLiteral("dialog.cvxjob")));
    QTimer::singleShot(0, [] {
        auto* form = qobject_cast<TJobDetailsForm*>(QApplication::activeModalWidget());
        ASSERT_NE(form, nullptr);
        EXPECT_EQ(form->windowTitle(), "Save Job Locked");
        auto* name = form->findChild<QLineEdit*>("EditJobName");
        auto* password = form->findChild<QLineEdit*>("EditJobPassword");
        auto* repeat = form->findChild<QLineEdit*>("EditJobPassword2");
        auto* ok = form->findChild<QPushButton*>("BtnJobOK");
        EXPECT_EQ(name->text(), "widget"); // from the object file's name
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        EXPECT_FALSE(ok->isEnabled());
        auto* hint = form->findChild<QLabel*>("LabelPasswordHint");
        password->setText("seven77");
        repeat->setText("seven77");
        EXPECT_FALSE(ok->isEnabled());
        EXPECT_EQ(hint->text(), "An unlock password needs at least 8 characters.");
        password->setText(UnlockPassword);
        repeat->setText(UnlockPassword + "x");
        EXPECT_FALSE(ok->isEnabled());
        repeat->setText(UnlockPassword);
        name->setText("");
        EXPECT_FALSE(ok->isEnabled());
        name->setText("Dialog job");
        form->findChild<QCheckBox*>("ChkBoxConfirmDigest")->setChecked(true);
        ASSERT_TRUE(ok->isEnabled());
        ok->click();
    });
    s.Trigger("SaveJobLocked1");
    const JobReadResult read = ReadJobFile(s.path(QStringLiteral("dialog.cvxjob")));
    ASSERT_TRUE(read.ok()) << s.prompt.allMessages().join('\n').toStdString();
    EXPECT_EQ(read.job.name, "Dialog job");
    EXPECT_TRUE(read.job.confirmDigest);
    ASSERT_TRUE(read.job.lock.has_value());
    EXPECT_TRUE(read.job.lock->Matches(UnlockPassword));
}

// Save Job refuses what could not program a chip; nothing is asked and nothing is written.
// Locked, a job with on-line S/N and without allocation would give every chip the one number in
// "S/N Initial" for good: it is not saved. With allocation the job carries the mode and pool, and
// opening it puts them into effect (a job without them puts the station's own back).
TEST(JobStationTest, ALockedJobWithOnLineSerialsNeedsAnAllocationAndCarriesIt) {
    Station engineer;
    ASSERT_TRUE(engineer.Start());
    PrepareEverything(engineer);
    const QString refused = engineer.path(QStringLiteral("refused.cvxjob"));
    EXPECT_FALSE(
        engineer.host.jobs().SaveJob(refused, Details(JobName, false, UnlockPassword), true));
    const QString why = QStringLiteral("A locked job with \"Enable On-Line S/N\" needs "
                                       "serial-number allocation (station or line)");
    ASSERT_EQ(engineer.prompt.errors.size(), 1);
    EXPECT_TRUE(engineer.prompt.errors[0].startsWith(why));
    EXPECT_FALSE(QFileInfo::exists(refused));
    // The menu says so before asking for the job's details.
    engineer.Trigger("SaveJobLocked1");
    EXPECT_TRUE(engineer.jobPrompt.detailsLocked.isEmpty());
    // Unlocked the operator can still change "S/N Initial": saved.
    EXPECT_TRUE(engineer.host.jobs().SaveJob(engineer.path(QStringLiteral("open.cvxjob")),
                                             Details(), false));

    engineer.UseSerialPool(QStringLiteral("mac-line-3"));
    const QString locked = engineer.path(QStringLiteral("locked.cvxjob"));
    ASSERT_TRUE(
        engineer.host.jobs().SaveJob(locked, Details(JobName, false, UnlockPassword), true));
    EXPECT_EQ(ParseJob(test::ReadFile(locked)).job.serials,
              (JobSerials{QStringLiteral("station"), QStringLiteral("mac-line-3")}));

    Station operatorStation;
    ASSERT_TRUE(operatorStation.Start());
    operatorStation.UseSerialPool(QStringLiteral("own"));
    ASSERT_TRUE(operatorStation.host.jobs().OpenJob(locked, ChipPassword));
    ASSERT_TRUE(operatorStation.host.jobs().Unlock(UnlockPassword));
    ASSERT_TRUE(operatorStation.host.jobs().OpenJob(engineer.path(QStringLiteral("open.cvxjob")),
                                                    ChipPassword));
    ASSERT_EQ(operatorStation.serialsApplied.size(), 2u);
    EXPECT_EQ(operatorStation.serialsApplied[0],
              (JobSerials{QStringLiteral("station"), QStringLiteral("mac-line-3")}));
    EXPECT_FALSE(operatorStation.serialsApplied[1].has_value());
}

TEST(JobStationTest, SaveRefusesWithoutAnImageOrWithSettingsThatCannotBeCaptured) {
    Station s;
    ASSERT_TRUE(s.Start());
    s.Trigger("SaveJob1");
    EXPECT_EQ(s.prompt.informations, QStringList{"No data to be saved!"});
    PrepareEverything(s);
    s.window->findChild<QLineEdit*>("GainEdit")->setText("0xZ");
    s.Trigger("SaveJob1");
    EXPECT_EQ(s.prompt.errors, QStringList{"'0xZ' is not a valid integer value"});
    EXPECT_TRUE(s.jobPrompt.detailsLocked.isEmpty());
    EXPECT_EQ(s.prompt.saveCalls, 0);
}

namespace {

// The result of one chip a unit in stand-alone mode programs on its own.
std::optional<ChipEvent> ProgramOnItsOwn(Station& s, int k) {
    std::optional<ChipEvent> result;
    const auto connection = QObject::connect(&s.host, &ProgrammerHost::chipResult,
                                             [&](const ChipEvent& event) { result = event; });
    const bool done = s.provider.unit(k).InsertChip() && station::WaitFor([&] {
                          return result.has_value() && !s.provider.unit(k).busy();
                      });
    QObject::disconnect(connection);
    return done ? result : std::nullopt;
}

// A job of one small image, saved (the engineer stays free of its lock) and open.
JobIdentity SaveSmallJob(Station& s, const QString& name, int seed, bool locked) {
    const QString image = s.path(name + QStringLiteral(".bin"));
    EXPECT_TRUE(test::WriteFile(image, ::Bytes(4096, seed)));
    EXPECT_TRUE(s.host.imageController().LoadFile(image, ImageController::LoadMode::Load));
    EXPECT_TRUE(s.host.jobs().SaveJob(s.path(name + QStringLiteral(".cvxjob")),
                                      Details(name, false, locked ? UnlockPassword : QString()),
                                      locked));
    return s.host.jobs().currentJob().value_or(JobIdentity{});
}

} // namespace

// ---- Signed jobs and the station policy --------------------------------------------------------

namespace {

const QString PolicyFile = QStringLiteral("/etc/corvex-programmer/policy.ini");

struct Signer {
    QString name;
    SecretKey key;

    static Signer Make(const QString& name) {
        QString error;
        std::optional<SecretKey> key = SecretKey::Generate(&error);
        EXPECT_TRUE(key.has_value()) << error.toStdString();
        return {name, *key};
    }
    QString shown() const { return QStringLiteral("%1 (key %2)").arg(name, key.id()); }
};

// What a policy with these trusted keys gives the job session.
JobRules PolicyRules(const std::vector<const Signer*>& trusted, bool required, int count = 1) {
    JobRules rules;
    rules.origin = PolicyFile;
    rules.signatures.checked = true;
    rules.signatures.trusted.folder = QStringLiteral("/etc/corvex-programmer/keys");
    for (const Signer* s : trusted)
        rules.signatures.trusted.keys.push_back({s->name, s->key.id(), s->key.publicKey()});
    rules.signatures.required = required;
    rules.signatures.count = count;
    return rules;
}

// The job file at from, signed by each signer in turn, written to to.
QString SignedCopy(const QString& from, const QString& to, const std::vector<const Signer*>& by) {
    QByteArray text = test::ReadFile(from);
    for (const Signer* s : by) {
        const SignedText signedText = SignJobText(text, s->key);
        EXPECT_TRUE(signedText.error.isEmpty()) << signedText.error.toStdString();
        text = signedText.text;
    }
    EXPECT_TRUE(test::WriteFile(to, text));
    return to;
}

// An engineer's unlocked job of a small image, saved on a station of its own.
QString SaveSmallJob(const QString& folder, const QString& file, bool withSerials = false) {
    Station engineer;
    EXPECT_TRUE(engineer.Start());
    const QString image = engineer.path(QStringLiteral("small.bin"));
    EXPECT_TRUE(test::WriteFile(image, ::Bytes(64, 5)));
    EXPECT_TRUE(engineer.host.imageController().LoadFile(image, ImageController::LoadMode::Load));
    if (withSerials)
        engineer.UseSerialPool(QStringLiteral("other-pool"));
    const QString path = QDir(folder).filePath(file);
    EXPECT_TRUE(engineer.host.jobs().SaveJob(path, Details(), false));
    return path;
}

// Who signs the jobs a policy judges: process engineering and QA, whom it trusts, a stranger it
// does not know, and a former QA key it may hold revoked.
struct PolicySigners {
    Signer engineering;
    Signer qa;
    Signer stranger;
    Signer former;

    static PolicySigners Make() {
        return {Signer::Make(QStringLiteral("process-engineering")),
                Signer::Make(QStringLiteral("qa")), Signer::Make(QStringLiteral("stranger")),
                Signer::Make(QStringLiteral("former-qa"))};
    }
};

QAction* SignersItem(Station& s) {
    return s.window->findChild<QAction*>(QStringLiteral("JobSigners1"));
}

} // namespace

// Units in stand-alone mode program their last download: a job opened since does not reach them
// and their records name the job they hold, not the open one. In operator mode the stand-alone
// start waits until the job has been downloaded.
TEST(JobStationTest, StandAloneUnitsProgramTheirLastDownloadAndRecordsSaySo) {
    Station s;
    ASSERT_TRUE(s.Start());
    const JobIdentity first = SaveSmallJob(s, QStringLiteral("First lot"), 7, false);
    ASSERT_FALSE(first.digest.isEmpty());
    const std::uint16_t firstCrc = s.host.state().Setup.MainCrc;
    const std::uint16_t firstSum = s.host.state().Setup.MainSum;
    const std::vector<std::uint8_t> firstImage(s.host.images().Main.begin(),
                                               s.host.images().Main.begin() + 0x10000);
    s.commands.SpdBtnDownLoadClick();
    ASSERT_TRUE(s.WaitIdle());
    std::optional<ChipEvent> record = ProgramOnItsOwn(s, 1);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->job, first.name);
    EXPECT_EQ(record->jobDigest, first.digest);
    EXPECT_EQ(record->mainCrc, firstCrc);

    // A locked job of another image, opened: the units go on with the first one.
    const JobIdentity saved = SaveSmallJob(s, QStringLiteral("Second lot"), 8, true);
    ASSERT_TRUE(s.host.jobs().OpenJob(saved.path));
    ASSERT_TRUE(s.host.jobs().isLocked());
    const JobIdentity second = s.host.jobs().currentJob().value_or(JobIdentity{});
    EXPECT_EQ(second.digest, saved.digest);
    const std::uint16_t secondCrc = s.host.state().Setup.MainCrc;
    ASSERT_NE(secondCrc, firstCrc);
    for (int k = 1; k <= 2; ++k) {
        SCOPED_TRACE(k);
        record = ProgramOnItsOwn(s, k);
        ASSERT_TRUE(record.has_value());
        EXPECT_TRUE(record->ok);
        EXPECT_EQ(record->job, first.name);
        EXPECT_EQ(record->jobDigest, first.digest);
        EXPECT_EQ(record->mainCrc, firstCrc);
        EXPECT_TRUE(std::ranges::equal(s.model(k).chip().flash(), firstImage));
    }

    // Operator mode: not before the job is downloaded, and no port is touched.
    qsizetype before = s.host.log().lineCount();
    s.window->findChild<QToolButton*>("SpdBtnEncyPrg")->click();
    QStringList lines = s.host.log().lines().mid(before);
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    for (int k = 1; k <= 2; ++k)
        EXPECT_TRUE(lines[k - 1].endsWith(
            QStringLiteral("Stand-alone programming refused: programmer %1 (SIM%1) does not hold "
                           "job \"Second lot\": main CRC/sum 0x%2/0x%3, now 0x%4/0x%5; run "
                           "Download first.")
                .arg(k)
                .arg(HexDigits(firstCrc, 4), HexDigits(firstSum, 4), HexDigits(secondCrc, 4),
                     HexDigits(s.host.state().Setup.MainSum, 4))))
            << lines[k - 1].toStdString();
    for (int k = 1; k <= 2; ++k)
        EXPECT_TRUE(s.host.port(k).isOpen()) << k;

    s.commands.SpdBtnDownLoadClick();
    ASSERT_TRUE(s.WaitIdle());
    before = s.host.log().lineCount();
    s.window->findChild<QToolButton*>("SpdBtnEncyPrg")->click();
    lines = s.host.log().lines().mid(before);
    EXPECT_TRUE(lines.filter(QStringLiteral("refused")).isEmpty())
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("启动脱机烧写和加密/监控功能")).size(), 2);
    ASSERT_TRUE(station::WaitFor([&] { return s.model(2).inStandAlone() && s.WaitIdle(); }));
    record = ProgramOnItsOwn(s, 2);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->job, second.name);
    EXPECT_EQ(record->jobDigest, second.digest);
    EXPECT_EQ(record->mainCrc, secondCrc);
    EXPECT_TRUE(std::ranges::equal(s.model(2).chip().flash(),
                                   std::span(s.host.images().Main).first(0x10000)));
}

// A job brings both images: it is not opened while a channel sends one of them, and the dialog
// is not even shown.
TEST(JobStationTest, OpeningAJobWaitsUntilNoChannelSendsAnImage) {
    Station s;
    ASSERT_TRUE(s.Start());
    const JobIdentity job = SaveSmallJob(s, QStringLiteral("Lot"), 9, false);
    const QString other = s.path(QStringLiteral("other.bin"));
    ASSERT_TRUE(test::WriteFile(other, ::Bytes(8192, 10)));
    ASSERT_TRUE(s.host.imageController().LoadFile(other, ImageController::LoadMode::Load));
    const std::vector<std::uint8_t> image = s.host.images().Main;

    // Blank check and two blocks; the third block's answer waits.
    for (int k = 1; k <= 2; ++k)
        s.provider.unit(k).holdAfter(3);
    s.commands.AutoSpdBtnClick();
    ASSERT_TRUE(station::WaitFor(
        [&] { return s.provider.unit(1).holding() && s.provider.unit(2).holding(); }));
    const qsizetype before = s.host.log().lineCount();
    EXPECT_FALSE(s.host.jobs().OpenJob(job.path));
    s.prompt.openAnswers.push_back(job.path);
    s.Trigger("OpenJob1");
    const QStringList lines = s.host.log().lines().mid(before);
    const QString refusal = QStringLiteral(
        "Open Job refused: the main image is in use by channels 1 and 2 (sending or verifying "
        "it) until their operations end.");
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    for (const QString& line : lines)
        EXPECT_TRUE(line.endsWith(refusal)) << line.toStdString();
    EXPECT_EQ(s.prompt.openCalls, 0);
    EXPECT_TRUE(s.host.images().Main == image);
    EXPECT_EQ(s.host.jobs().currentJob(), std::nullopt); // the loaded image is no job's

    for (int k = 1; k <= 2; ++k)
        s.provider.unit(k).release();
    ASSERT_TRUE(s.WaitIdle());
    for (int k = 1; k <= 2; ++k)
        EXPECT_TRUE(std::ranges::equal(s.model(k).chip().flash(), std::span(image).first(0x10000)));
    EXPECT_TRUE(s.host.jobs().OpenJob(job.path));
}

// In operator mode a read-back makes the next chip command load the job again; while another
// channel still sends the job's image, that command waits rather than replace the image under
// it.
TEST(JobStationTest, OperatorModeLoadsTheJobAgainOnlyWhenNoChannelSendsIt) {
    Station s;
    ASSERT_TRUE(s.Start());
    const JobIdentity saved = SaveSmallJob(s, QStringLiteral("Locked lot"), 11, true);
    ASSERT_TRUE(s.host.jobs().OpenJob(saved.path));
    ASSERT_TRUE(s.host.jobs().isLocked());
    const std::vector<std::uint8_t> image(s.host.images().Main.begin(),
                                          s.host.images().Main.begin() + 0x10000);

    // Channel 1 reads its EEP back (the second block's answer waits) while channel 2 programs.
    s.provider.unit(1).holdAfter(1);
    s.commands.ReadChipEepData1Click();
    ASSERT_TRUE(station::WaitFor([&] { return s.provider.unit(1).holding(); }));
    s.provider.unit(2).holdAfter(3);
    s.commands.SpdBtnProgClick();
    ASSERT_TRUE(station::WaitFor([&] { return s.provider.unit(2).holding(); }));
    s.provider.unit(1).release();
    ASSERT_TRUE(
        station::WaitFor([&] { return !s.host.channel(1).Busy && !s.provider.unit(1).busy(); }));

    const qsizetype before = s.host.log().lineCount();
    s.commands.SpdBtnBlankClick();
    const QStringList lines = s.host.log().lines().mid(before);
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(
        "Loading the data of job \"Locked lot\" again refused: the main image is in use by "
        "channel 2 (sending or verifying it) until its operation ends.")))
        << lines[0].toStdString();
    EXPECT_FALSE(s.host.channel(1).Busy);

    s.provider.unit(2).release();
    ASSERT_TRUE(s.WaitIdle());
    EXPECT_TRUE(std::ranges::equal(s.model(2).chip().flash(), image));
    s.commands.SpdBtnBlankClick();
    EXPECT_TRUE(s.host.channel(1).Busy);
    EXPECT_FALSE(
        s.host.log().lines().mid(before).filter("a read-back replaced its data").isEmpty());
    ASSERT_TRUE(s.WaitIdle());
}

// A job signed by process engineering and QA opens showing both: without a policy by key id
// (nothing checked them), under a policy by name; the Job menu shows them, and every chip result
// carries the keys.
TEST(JobStationTest, ASignedJobOpensAndShowsItsSigners) {
    QTemporaryDir files;
    const Signer engineering = Signer::Make(QStringLiteral("process-engineering"));
    const Signer qa = Signer::Make(QStringLiteral("qa"));
    const QString plain = SaveSmallJob(files.path(), QStringLiteral("plain.cvxjob"));
    const QString released =
        SignedCopy(plain, files.filePath(QStringLiteral("released.cvxjob")), {&engineering, &qa});

    Station bare;
    ASSERT_TRUE(bare.Start());
    ASSERT_TRUE(bare.host.jobs().OpenJob(plain));
    EXPECT_TRUE(SignersItem(bare)->isVisible());
    EXPECT_FALSE(SignersItem(bare)->isEnabled());
    EXPECT_EQ(SignersItem(bare)->text(), "Not signed");
    ASSERT_TRUE(bare.host.jobs().OpenJob(released));
    const QStringList ids = {engineering.key.id(), qa.key.id()};
    EXPECT_GE(LineIndex(bare.host.log().lines(),
                        QStringLiteral("Job \"%1\" carries signatures by key %2, key %3, not "
                                       "checked: this station has no policy with trusted keys.")
                            .arg(JobName, ids[0], ids[1])),
              0);
    EXPECT_EQ(SignersItem(bare)->text(),
              QStringLiteral("Signed by key %1, key %2").arg(ids[0], ids[1]));
    EXPECT_EQ(bare.host.jobs().currentJob()->keys, ids);

    Station line;
    line.host.jobs().setRules(PolicyRules({&engineering, &qa}, true, 2));
    ASSERT_TRUE(line.Start());
    QList<ChipEvent> events;
    QObject::connect(&line.host, &ProgrammerHost::chipResult,
                     [&](const ChipEvent& e) { events << e; });
    ASSERT_TRUE(line.host.jobs().OpenJob(released)) << line.prompt.errors.join('\n').toStdString();
    const QStringList lines = line.host.log().lines();
    const qsizetype signedBy = LineIndex(lines, QStringLiteral("Job \"%1\" is signed by %2, %3.")
                                                    .arg(JobName, engineering.shown(), qa.shown()));
    EXPECT_GE(signedBy, 0);
    EXPECT_GT(LineIndex(lines, QStringLiteral("Job \"%1\" opened, digest").arg(JobName)), signedBy);
    EXPECT_EQ(SignersItem(line)->text(),
              QStringLiteral("Signed by %1, %2").arg(engineering.shown(), qa.shown()));
    EXPECT_EQ(line.host.jobs().currentJob()->signers,
              (QStringList{engineering.shown(), qa.shown()}));

    line.commands.SpdBtnBlankClick();
    ASSERT_TRUE(line.WaitIdle());
    ASSERT_EQ(events.size(), line.provider.unitCount());
    for (const ChipEvent& e : events)
        EXPECT_EQ(e.jobKeys, ids);
    line.host.jobs().CloseJobClick();
    EXPECT_FALSE(SignersItem(line)->isVisible());
}

// Under a policy that does not require signatures, a job whose signatures are not all good still
// opens, and the Job menu and the log show each signature for what it is; the records name only
// the key whose signature is good: a signature by a key the station does not trust, by a revoked
// key or one that does not match the job claims nobody signed it.
TEST(JobStationTest, RecordsNameOnlyTheKeysWhoseSignaturesAreGood) {
    QTemporaryDir files;
    const auto [engineering, qa, stranger, former] = PolicySigners::Make();
    const QString path = SignedCopy(SaveSmallJob(files.path(), QStringLiteral("plain.cvxjob")),
                                    files.filePath(QStringLiteral("mixed.cvxjob")),
                                    {&engineering, &stranger, &qa, &former});
    // QA's signature forged: a digit of it changed (the digest leaves the signatures out).
    {
        QJsonObject document = QJsonDocument::fromJson(test::ReadFile(path)).object();
        QJsonArray signatures = document["signatures"].toArray();
        QJsonObject forged = signatures[2].toObject();
        QString digits = forged["signature"].toString();
        digits[0] = digits[0] == u'0' ? u'1' : u'0';
        forged["signature"] = digits;
        signatures[2] = forged;
        document["signatures"] = signatures;
        ASSERT_TRUE(test::WriteFile(path, QJsonDocument(document).toJson()));
    }

    Station s;
    JobRules rules = PolicyRules({&engineering, &qa, &former}, false);
    rules.signatures.revoked = {former.key.id()};
    s.host.jobs().setRules(rules);
    ASSERT_TRUE(s.Start());
    QList<ChipEvent> events;
    QObject::connect(&s.host, &ProgrammerHost::chipResult,
                     [&](const ChipEvent& e) { events << e; });
    ASSERT_TRUE(s.host.jobs().OpenJob(path)) << s.prompt.errors.join('\n').toStdString();
    const QStringList shown = {
        engineering.shown(), QStringLiteral("key %1 (not a trusted key)").arg(stranger.key.id()),
        QStringLiteral("key %1 (the signature does not match the job)").arg(qa.key.id()),
        QStringLiteral("key %1 (revoked)").arg(former.key.id())};
    EXPECT_EQ(s.host.jobs().signers(), shown);
    EXPECT_EQ(SignersItem(s)->text(), QStringLiteral("Signed by ") + shown.join(", "));
    EXPECT_GE(
        LineIndex(s.host.log().lines(),
                  QStringLiteral("Job \"%1\" is signed by %2.").arg(JobName, shown.join(", "))),
        0);
    const QStringList good = {engineering.key.id()};
    EXPECT_EQ(s.host.jobs().currentJob()->keys, good);

    s.commands.SpdBtnBlankClick();
    ASSERT_TRUE(s.WaitIdle());
    ASSERT_EQ(events.size(), s.provider.unitCount());
    for (const ChipEvent& e : events)
        EXPECT_EQ(e.jobKeys, good);
}

// Every job a "signed required" policy refuses is refused before anything changes, and the
// message names the rule: a byte changed (with or without a new digest), an unknown key, a
// revoked key, a second signature missing, no signature at all, the lock stripped and the file
// resealed, a serial-number pool the policy does not allow.
TEST(JobStationTest, APolicyRefusesAJobThatIsNotReleasedAndChangesNothing) {
    QTemporaryDir files;
    const auto [engineering, qa, stranger, former] = PolicySigners::Make();
    const QString plain = SaveSmallJob(files.path(), QStringLiteral("plain.cvxjob"));
    const auto file = [&](const char* name) { return files.filePath(QLatin1String(name)); };
    const QString released = SignedCopy(plain, file("released.cvxjob"), {&engineering, &qa});
    const QByteArray releasedText = test::ReadFile(released);

    // A byte of the image changed, as it is and with the digest computed again.
    QByteArray changed = releasedText;
    const qsizetype digit = changed.indexOf('"', changed.indexOf("\"data\": [") + 9) + 1;
    changed[digit] = changed[digit] == '0' ? '1' : '0';
    ASSERT_TRUE(test::WriteFile(file("changed.cvxjob"), changed));
    const auto resealed = [](QJsonObject document) {
        document.insert("digest", ContentDigest(JobContent(document).value()));
        return QJsonDocument(document).toJson();
    };
    ASSERT_TRUE(test::WriteFile(file("resealed.cvxjob"),
                                resealed(QJsonDocument::fromJson(changed).object())));
    // Locked by the engineer, released, then unlocked by hand and sealed again.
    {
        JobReadResult read = ReadJobFile(plain);
        read.job.lock = PasswordHash::Make(UnlockPassword, 1000);
        ASSERT_TRUE(test::WriteFile(file("locked.cvxjob"), SerializeJob(read.job).text));
        QJsonObject document =
            QJsonDocument::fromJson(
                test::ReadFile(
                    SignedCopy(file("locked.cvxjob"), file("locked.cvxjob"), {&engineering, &qa})))
                .object();
        QJsonObject operatorMode = document["operator"].toObject();
        operatorMode.remove("lock");
        document["operator"] = operatorMode;
        ASSERT_TRUE(test::WriteFile(file("unlocked.cvxjob"), resealed(document)));
    }
    SignedCopy(plain, file("stranger.cvxjob"), {&engineering, &stranger});
    SignedCopy(plain, file("former.cvxjob"), {&former, &qa});
    SignedCopy(plain, file("one.cvxjob"), {&engineering});
    SignedCopy(SaveSmallJob(files.path(), QStringLiteral("pool.cvxjob"), true), file("pool.cvxjob"),
               {&engineering, &qa});

    Station s;
    JobRules rules = PolicyRules({&engineering, &qa, &former}, true, 2);
    rules.signatures.revoked = {former.key.id()};
    rules.serialsFixed = true;
    rules.serials = JobSerials{QStringLiteral("station"), QStringLiteral("widget-a")};
    s.host.jobs().setRules(rules);
    ASSERT_TRUE(s.Start());
    PrepareEverything(s);
    const Snapshot before = Snapshot::Of(s);

    const QString byPolicy =
        QStringLiteral("is refused by the station policy %1: ").arg(PolicyFile);
    const struct {
        const char* file;
        QString why;
    } cases[] = {
        {"changed.cvxjob", QStringLiteral("was changed after it was saved")},
        {"resealed.cvxjob",
         byPolicy + QStringLiteral("its signature by process-engineering (key %1) "
                                   "does not match its content")
                        .arg(engineering.key.id())},
        {"unlocked.cvxjob", byPolicy + QStringLiteral("its signature by process-engineering")},
        {"stranger.cvxjob",
         byPolicy + QStringLiteral("it is signed by key %1, which is not among the trusted keys "
                                   "in \"/etc/corvex-programmer/keys\" ([Jobs] TrustedKeys)")
                        .arg(stranger.key.id())},
        {"former.cvxjob", byPolicy + QStringLiteral("it is signed by key %1, which is revoked "
                                                    "([Jobs] RevokedKeys)")
                                         .arg(former.key.id())},
        {"one.cvxjob", byPolicy + QStringLiteral("it carries 1 good signature (%1), and 2 are "
                                                 "needed ([Jobs] Signatures=2)")
                                      .arg(engineering.shown())},
        {"plain.cvxjob", byPolicy + QStringLiteral("it is not signed, and only signed jobs run "
                                                   "here ([Jobs] RequireSigned=true)")},
        {"pool.cvxjob",
         byPolicy + QStringLiteral("it takes its serial numbers from pool \"other-pool\" (station "
                                   "allocation), and the policy fixes the allocation to pool "
                                   "\"widget-a\" (station allocation) ([Serials])")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        s.prompt.clearMessages();
        EXPECT_FALSE(s.host.jobs().OpenJob(file(c.file), ChipPassword));
        ASSERT_EQ(s.prompt.errors.size(), 1);
        EXPECT_TRUE(s.prompt.errors[0].contains(c.why)) << s.prompt.errors[0].toStdString();
        EXPECT_TRUE(s.prompt.errors[0].endsWith("The image and settings are unchanged."));
        EXPECT_TRUE(s.host.log().lines().last().contains("Job not opened: "));
        EXPECT_TRUE(Snapshot::Of(s) == before);
    }
    // The released job opens under the same rules, so each refusal was its flaw's doing.
    EXPECT_TRUE(s.host.jobs().OpenJob(released)) << s.prompt.errors.join('\n').toStdString();
}

// A policy job: the station runs a job in operator mode, whatever its file says, and never
// unlocks it; until one is open no chip command starts. Under "signed required" a job changed
// after it was opened programs nothing either.
TEST(JobStationTest, APolicyHoldsTheStationToAnUnchangedJob) {
    QTemporaryDir files;
    const Signer engineering = Signer::Make(QStringLiteral("process-engineering"));
    const QString released =
        SignedCopy(SaveSmallJob(files.path(), QStringLiteral("plain.cvxjob")),
                   files.filePath(QStringLiteral("released.cvxjob")), {&engineering});
    int started = 0;

    Station s;
    JobRules rules = PolicyRules({&engineering}, true);
    rules.operatorModeOnly = true;
    s.host.jobs().setRules(rules);
    ASSERT_TRUE(s.Start());
    QObject::connect(&s.commands, &Commands::channelStarted, [&](int) { ++started; });
    s.commands.SpdBtnBlankClick();
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(s.host.log().lines().last().endsWith(
        QStringLiteral("No chip command starts: the station policy %1 runs this station with a "
                       "job in operator mode ([Station] Job), and no job is open.")
            .arg(PolicyFile)));

    ASSERT_TRUE(s.host.jobs().OpenJob(released)) << s.prompt.errors.join('\n').toStdString();
    EXPECT_TRUE(s.host.jobs().isLocked());
    EXPECT_EQ(s.window->windowTitle(),
              QStringLiteral("%1 [locked] - Corvex718KLT Programmer Wizard").arg(JobName));
    EXPECT_FALSE(s.window->findChild<QAction*>("UnlockJob1")->isEnabled());
    EXPECT_FALSE(s.host.jobs().Unlock(UnlockPassword));
    EXPECT_TRUE(s.host.jobs().isLocked());
    EXPECT_TRUE(s.prompt.informations.last().contains("it cannot be unlocked"))
        << s.prompt.informations.last().toStdString();
    QString error;
    EXPECT_FALSE(s.window->SetControlByName("SpinEditPwr", "10", &error));
    s.commands.SpdBtnBlankClick();
    EXPECT_EQ(started, s.provider.unitCount());
    ASSERT_TRUE(s.WaitIdle());

    Station unlocked;
    unlocked.host.jobs().setRules(PolicyRules({&engineering}, true));
    ASSERT_TRUE(unlocked.Start());
    ASSERT_TRUE(unlocked.host.jobs().OpenJob(released));
    ASSERT_TRUE(unlocked.window->SetControlByName("SpinEditPwr", "10"));
    int startedThere = 0;
    QObject::connect(&unlocked.commands, &Commands::channelStarted, [&](int) { ++startedThere; });
    unlocked.commands.SpdBtnBlankClick();
    EXPECT_EQ(startedThere, 0);
    EXPECT_TRUE(unlocked.host.log().lines().last().endsWith(
        QStringLiteral("runs only signed jobs ([Jobs] RequireSigned=true), and job \"%1\" was "
                       "changed since it was opened.")
            .arg(JobName)))
        << unlocked.host.log().lines().last().toStdString();
    // Saved again on the station, it is the open job, but no released one.
    ASSERT_TRUE(unlocked.host.jobs().SaveJob(unlocked.path(QStringLiteral("mine.cvxjob")),
                                             Details(), false));
    ASSERT_TRUE(unlocked.host.jobs().currentJob().has_value());
    unlocked.commands.SpdBtnBlankClick();
    EXPECT_EQ(startedThere, 0);
    EXPECT_TRUE(unlocked.host.log().lines().last().endsWith(
        QStringLiteral("and job \"%1\" was saved here, not opened under the policy.").arg(JobName)))
        << unlocked.host.log().lines().last().toStdString();
}
