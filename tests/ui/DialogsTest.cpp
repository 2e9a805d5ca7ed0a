// The About and BIN offset dialogs and the file-dialog filters of the Qt prompt.
#include "AboutForm.h"
#include "OfsAddrForm.h"
#include "QtPrompt.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

using namespace corvex;

// Checks the two dialogs through their child widgets, found by object name, and the prompt's text
// helpers by plain calls. A modal dialog blocks the test until it closes, so each answer is queued
// with a zero timer before the call and runs inside the dialog's own event loop. The last test
// joins both parts by answering the offset dialog that the prompt owns.
TEST(AboutFormTest, FixedDialogWithTitleVersionAndPictures) {
    TAboutForm about;
    EXPECT_EQ(about.windowTitle(), "About");
    EXPECT_EQ(about.size(), QSize(380, 253));
    // Equal limits mean that the window cannot be resized.
    EXPECT_EQ(about.minimumSize(), about.maximumSize());
    auto* title = about.findChild<QLabel*>("ProductName");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "Corvex718KLT Programmer ");
    EXPECT_EQ(title->font().pixelSize(), 13);
    auto* version = about.findChild<QLabel*>("Version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), "Version V1.4");
    for (const char* picture : {"ProgramIcon", "BannerImage"}) {
        auto* label = about.findChild<QLabel*>(picture);
        ASSERT_NE(label, nullptr) << picture;
        // A null pixmap would mean that the label has no picture to show.
        EXPECT_FALSE(label->pixmap().isNull()) << picture;
    }
    auto* ok = about.findChild<QPushButton*>("OKButton");
    ASSERT_NE(ok, nullptr);
    // Has to come before exec(), which returns only once the dialog is closed; queued after it,
    // the click would never happen.
    QTimer::singleShot(0, ok, &QPushButton::click);
    EXPECT_EQ(about.exec(), QDialog::Accepted);
}

TEST(OfsAddrFormTest, ReturnsTheTextOnOkOnly) {
    TFormOfsAddr dialog;
    EXPECT_EQ(dialog.windowTitle(), "设置BIN文件偏移地址");
    auto* label = dialog.findChild<QLabel*>("Label1");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "设置BIN文件偏移地址：         ");
    auto* ok = dialog.findChild<QPushButton*>("BitBtn1");
    ASSERT_NE(ok, nullptr);
    QLineEdit* edit = dialog.EditOfsAddr();
    EXPECT_EQ(edit->objectName(), "EditOfsAddr");

    // Reading the text inside the callback shows that Ask() puts its argument into the field
    // before the operator can type.
    QTimer::singleShot(0, &dialog, [edit, ok] {
        EXPECT_EQ(edit->text(), "0x00000000");
        edit->setText("0x1005");
        ok->click();
    });
    EXPECT_EQ(dialog.Ask("0x00000000"), std::optional<QString>("0x1005"));

    // The typed 4096 is dropped on reject. The empty optional lets a caller tell a cancelled
    // dialog from an entered text.
    QTimer::singleShot(0, &dialog, [&dialog, edit] {
        edit->setText("4096");
        dialog.reject(); // closed without OK
    });
    EXPECT_EQ(dialog.Ask("0x00000000"), std::nullopt);
}

TEST(QtPromptTest, NameFiltersCarryThePatternsOnce) {
    // The label already names its pattern, so nothing is appended. The next label has none and
    // gets both, with the semicolon turned into the space that Qt filters use.
    EXPECT_EQ(QtPrompt::NameFilter({"All Binary Files (*.Bin)", "*.Bin"}),
              "All Binary Files (*.Bin)");
    EXPECT_EQ(QtPrompt::NameFilter({"Intel Hex Files", "*.hex;*.h16"}),
              "Intel Hex Files (*.hex *.h16)");
    // Every file, also one without a dot in its name.
    EXPECT_EQ(QtPrompt::NameFilter({"All Files (*.*)", "*.*"}), "All Files (*)");
    // Only the pattern *.* turns into *; its neighbour *.bin is kept as it is.
    EXPECT_EQ(QtPrompt::NameFilter({"Mixed", "*.*;*.bin"}), "Mixed (* *.bin)");
}

TEST(QtPromptTest, SaveSuffixIsThePlainExtension) {
    EXPECT_EQ(QtPrompt::SaveSuffix("*.bin"), "bin");
    EXPECT_EQ(QtPrompt::SaveSuffix(".bin"), "bin");
    EXPECT_EQ(QtPrompt::SaveSuffix("bin"), "bin");
    // The first pattern decides and keeps its case. If a wildcard remains in the extension, as in
    // *.S1*, the result is empty.
    EXPECT_EQ(QtPrompt::SaveSuffix("*.Hex;*.S1*;*.Bin"), "Hex");
    EXPECT_EQ(QtPrompt::SaveSuffix("*.S1*"), "");
    EXPECT_EQ(QtPrompt::SaveSuffix("*.*"), "");
    EXPECT_EQ(QtPrompt::SaveSuffix(""), "");
}

TEST(QtPromptTest, OffsetDialogBelongsToThePrompt) {
    QtPrompt prompt(nullptr);
    TFormOfsAddr& dialog = prompt.offsetDialog();
    // The answer goes to the dialog taken from the prompt, so the call below returns only if
    // OffsetText() runs that same object. The text comes back as typed, not converted to a number.
    QTimer::singleShot(0, &dialog, [&dialog] {
        dialog.EditOfsAddr()->setText("$2000");
        dialog.accept();
    });
    EXPECT_EQ(prompt.OffsetText("0x00000000"), std::optional<QString>("$2000"));
}
