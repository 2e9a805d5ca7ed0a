// The real file dialogs as the operator meets them: a name is typed into Qt's own dialog and
// accepted, and what the core then saves or opens is checked on disk and in the image. Every
// modal window that comes up is answered in turn by a small script.
#include "ImageController.h"
#include "OfsAddrForm.h"
#include "QtPrompt.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

using namespace corvex;

static void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
static void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '{' << list.join(QStringLiteral(", ")).toStdString() << '}';
}

namespace {

// Answers the modal windows that open, one after another, each with the next step.
class ModalScript {
public:
    using Step = std::function<void(QWidget*)>;

    explicit ModalScript(std::deque<Step> steps) : m_steps(std::move(steps)) {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }
    bool done() const { return m_steps.empty(); }

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == m_last || m_steps.empty())
            return;
        m_last = modal;
        Step step = std::move(m_steps.front());
        m_steps.pop_front();
        step(modal);
    }

    std::deque<Step> m_steps;
    QPointer<QWidget> m_last;
    QTimer m_timer;
};

// The names the dialog's file list shows, once it has them.
QStringList Listed(QFileDialog* dialog) {
    auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
    if (!view || !view->model())
        return {};
    QStringList names;
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < view->model()->rowCount(root); ++row)
        names << view->model()->index(row, 0, root).data().toString();
    return names;
}

// Types the name into the dialog, in the given folder, and accepts it.
ModalScript::Step TypeName(const QString& folder, const QString& name,
                           std::function<void(QFileDialog*)> before = {}) {
    return [folder, name, before](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr) << "a file dialog of Qt's own, not a native one";
        dialog->setDirectory(folder);
        if (before)
            before(dialog);
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr);
        edit->clear();
        QTest::keyClicks(edit, name);
        // The dialog's OK, as pressing Enter or the Open/Save button runs it.
        QMetaObject::invokeMethod(dialog, "accept");
    };
}

ModalScript::Step AcceptBox(QString* text = nullptr) {
    return [text](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        if (text)
            *text = box->text();
        box->accept();
    };
}

class FileDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        log.setClock([] { return QDateTime(QDate(2021, 3, 3), QTime(13, 36, 12)); });
        controller.InitialiseImages();
    }

    QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }
    bool write(const QString& name, const QByteArray& bytes) const {
        QFile file(path(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }
    // Runs the command with the script answering its dialogs; false when a step was left over.
    bool run(const std::function<void()>& command, std::deque<ModalScript::Step> steps) {
        ModalScript script(std::move(steps));
        command();
        return script.done();
    }

    QTemporaryDir dir;
    Images images;
    SetupValues setup = SetupValues::StartValues();
    MessageLog log;
    QtPrompt prompt{nullptr};
    corvex::Display display;
    PlainSettingsPanel settings;
    ImageController controller{images, setup, log, prompt, display, settings};
};

} // namespace

TEST_F(FileDialogTest, SaveAppendsThePlainExtensionToATypedNameOnly) {
    const struct {
        const char* typed;
        const char* saved;
    } cases[] = {{"dump", "dump.bin"}, {"dump.hex", "dump.hex"}, {"Chip.BIN", "Chip.BIN"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        std::optional<QString> chosen;
        ASSERT_TRUE(run(
            [&] {
                chosen = prompt.SaveFile(ImageController::SaveFilters(),
                                         ImageController::SaveDefaultSuffix());
            },
            {TypeName(dir.path(), QString::fromLatin1(c.typed))}));
        EXPECT_EQ(chosen, std::optional<QString>(path(QString::fromLatin1(c.saved))));
    }
}

TEST_F(FileDialogTest, SaveFileWritesTheNameTheOperatorTyped) {
    images.ImageLoaded = true;
    QString message;
    ASSERT_TRUE(run([&] { controller.FileSaveBtnClick(); },
                    {TypeName(dir.path(), "dump"), AcceptBox(&message)}));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"dump.bin"});
    EXPECT_EQ(QFile(path("dump.bin")).size(), 65536);
    EXPECT_EQ(message, QStringLiteral("File \"%1\" has saved").arg(path("dump.bin")));
}

TEST_F(FileDialogTest, OpenListsEveryFileAndLoadsOneWithoutExtension) {
    const QByteArray firmware("\x12\x34\x56\x78", 4);
    ASSERT_TRUE(write("firmware", firmware));
    // Every spelling a reader takes, in both cases, and files no reader takes by name.
    const QStringList objectNames = {"prog.hex", "PROG2.H16", "prog.mot", "prog.S19", "image.bin"};
    for (const QString& name : objectNames)
        ASSERT_TRUE(write(name, ":00000001FF\n"));
    ASSERT_TRUE(write("notes.txt", "text"));
    QStringList allFiles;
    QStringList objectFiles;
    QStringList partsFiles;
    const auto listFilters = [&](QFileDialog* dialog) {
        objectFiles = QStringList();
        // The first filter is "All Files"; the fifth, hex and binary files, hides .H16 and .MOT
        // files; the dialog opens on the sixth, every object file.
        const QStringList filters = dialog->nameFilters();
        ASSERT_EQ(filters.size(), 6);
        EXPECT_EQ(filters[5], "Object files (*.hex *.h16 *.mot *.s19 *.bin)");
        EXPECT_EQ(dialog->selectedNameFilter(), filters[5]);
        EXPECT_TRUE(QTest::qWaitFor([&] { return Listed(dialog).size() == 5; }, 10000));
        objectFiles = Listed(dialog);
        dialog->selectNameFilter(filters[4]);
        EXPECT_TRUE(QTest::qWaitFor([&] { return Listed(dialog).size() == 3; }, 10000));
        partsFiles = Listed(dialog);
        dialog->selectNameFilter(filters[0]);
        EXPECT_TRUE(QTest::qWaitFor([&] { return Listed(dialog).size() == 7; }, 10000));
        allFiles = Listed(dialog);
    };
    const auto offset = [](QWidget* modal) {
        auto* dialog = qobject_cast<TFormOfsAddr*>(modal);
        ASSERT_NE(dialog, nullptr) << "the offset dialog of a raw binary file";
        dialog->EditOfsAddr()->setText("0x200");
        dialog->findChild<QPushButton*>("BitBtn1")->click();
    };
    ASSERT_TRUE(run([&] { controller.FileOpenBtnClick(); },
                    {TypeName(dir.path(), "firmware", listFilters), offset}));

    allFiles.sort();
    objectFiles.sort();
    partsFiles.sort();
    QStringList everyFile = objectNames + QStringList{"firmware", "notes.txt"};
    everyFile.sort();
    QStringList objectFilesSorted = objectNames;
    objectFilesSorted.sort();
    EXPECT_EQ(allFiles, everyFile);
    EXPECT_EQ(objectFiles, objectFilesSorted);
    EXPECT_EQ(partsFiles, (QStringList{"image.bin", "prog.S19", "prog.hex"}));
    EXPECT_TRUE(images.ImageLoaded);
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), images.Main.begin() + 0x200,
                           [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }));
    EXPECT_TRUE(log.lines().contains(
        QStringLiteral("> 13:36:12 Load object file of \"%1\".").arg(path("firmware"))));
}
