// The image controller as the operator drives it: Load and Load More with the reader choice and
// the BIN offset dialog, failed loads that must leave the image alone, the hex views and
// checksum reports, EEP data files, saving, and the on-line serial-number patch.
#include "ImageController.h"
#include "FakePrompt.h"
#include "ObjectText.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace corvex;
using namespace corvex::test;

namespace {

// The time stamp the log puts before a message, as the fixture's fixed clock of 13:36:12 produces
// it. Change the two together, or the exact log comparisons fail.
const QString Time = QStringLiteral("> 13:36:12 ");
// The separator line of the checksum reports. The log writes it without a time stamp, so expected
// lists name it bare, not after Time.
const QString Dots = QString(43, u'.');

// Upper-case hex padded to four digits and without a prefix, so 0x1F gives "001F". Callers pass
// 16-bit values; a larger one would not be cut but give more digits.
QString Hex4(unsigned value) {
    return QString::number(value, 16).toUpper().rightJustified(4, u'0');
}

// Builds a controller on real images, set-up values and a real log, with a fake prompt in place of
// the dialogs. Tests change images, setup and settings directly and expect the controller to see
// it, because it works on these same objects and not on copies. Every test gets a new fixture and
// so a new folder, log and image.
class ImageControllerTest : public ::testing::Test {
protected:
    // Clock and locale are fixed before anything is logged, so that whole lines can be compared.
    // The German locale decides how the date in the EEP load line is written, 03.03.21.
    ImageControllerTest() {
        log.setClock([] { return QDateTime(QDate(2021, 3, 3), QTime(13, 36, 12)); });
        log.setLocale(QLocale(QLocale::German, QLocale::Germany));
        controller.InitialiseImages();
    }

    QString path(const QString& name) const { return dir.filePath(name); }
    // Writes a file into the test's own folder and returns its full path. A failed write marks the
    // test as failed but still returns the path. Loops reuse names such as data.hex and count on
    // the new contents replacing the old.
    QString file(const QString& name, const QByteArray& contents) const {
        EXPECT_TRUE(WriteFile(path(name), contents));
        return path(name);
    }
    // The log lines written since line index from.
    QStringList linesSince(int from) const { return log.lines().mid(from); }
    // Column 0 is the line's address, columns 1 to 16 are its bytes and column 17 is the text, so
    // the byte at offset n of a line is in column n + 1.
    QString cell(HexTableModel* model, int row, int column) const {
        return model->data(model->index(row, column)).toString();
    }
    // Takes the operator's way, LoadObjectFile, which asks for an offset when the file is read as
    // raw binary. An answer is queued for that dialog only when one is given; with none queued the
    // fake prompt behaves like a dialog that was closed.
    bool load(const QString& p, ImageController::LoadMode mode = ImageController::LoadMode::Load,
              std::optional<QString> offsetAnswer = std::nullopt) {
        if (offsetAnswer)
            prompt.offsetAnswers.push_back(offsetAnswer);
        return controller.LoadObjectFile(p, mode);
    }

    QTemporaryDir dir;
    Images images;
    // The tests rely on these start values for a chip range of 0x000000 to 0x00FFFF and an EEP
    // size of 8192 bytes. A test that needs another range sets it itself.
    SetupValues setup = SetupValues::StartValues();
    MessageLog log;
    FakePrompt prompt;
    Display display;
    PlainSettingsPanel settings;
    // Must stay the last member: members are initialised in the order of their declaration, and
    // the controller is built from all of those it names here. It is also destroyed first, while
    // they still exist.
    ImageController controller{images, setup, log, prompt, display, settings};
};

TEST_F(ImageControllerTest, StartsEmptyWithHeaderAndOneEmptyRow) {
    // Everything the reset is responsible for is made dirty first; after the constructor's own
    // InitialiseImages the checks below would pass even if this second call did nothing.
    images.Main[5] = 0;
    images.Eep[5] = 0;
    images.ImageLoaded = true;
    images.LoadOffset = 0x1234;
    controller.InitialiseImages();
    EXPECT_EQ(images.Main[5], 0xFF);
    EXPECT_EQ(images.Eep[5], 0xFF);
    EXPECT_FALSE(images.ImageLoaded);
    EXPECT_EQ(images.LoadOffset, 0u);
    EXPECT_TRUE(controller.EepTabShown());

    // An empty view has one blank row, not none, and keeps its 18 columns: the address, 16 bytes
    // and the text.
    for (HexTableModel* model : {controller.mainViewModel(), controller.eepViewModel()}) {
        ASSERT_EQ(model->rowCount(), 1);
        ASSERT_EQ(model->columnCount(), 18);
        for (int c = 0; c < 18; ++c)
            EXPECT_EQ(cell(model, 0, c), QString());
        EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), QString());
        EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), "  0");
        // A byte column's header is its offset in the line, in hex and padded to three characters:
        // column 11 is offset 10, hence "  A".
        EXPECT_EQ(model->headerData(11, Qt::Horizontal).toString(), "  A");
        EXPECT_EQ(model->headerData(16, Qt::Horizontal).toString(), "  F");
        EXPECT_EQ(model->headerData(17, Qt::Horizontal).toString(), QString());
        EXPECT_FALSE(model->flags(model->index(0, 1)) & Qt::ItemIsEditable);
    }
    // Without an image the panels show their labels alone. A value follows the label once
    // checksums have been reported.
    EXPECT_EQ(display.statusPanel(0), "AccSum:");
    EXPECT_EQ(display.statusPanel(1), "CRCSum:");
}

TEST_F(ImageControllerTest, LoadReportsTheFileTheChipRangeAndBothImages) {
    // Each byte equals its offset in the line, so a cell shown in the wrong column gives a wrong
    // value below.
    Bytes data(16);
    for (int i = 0; i < 16; ++i)
        data[std::size_t(i)] = std::uint8_t(i);
    const QString hex = file("prog.hex", IntelData(0x1F00, data) + IntelEof());
    prompt.openAnswers.push_back(hex);
    const int before = log.lineCount();
    controller.FileOpenBtnClick();

    EXPECT_EQ(prompt.lastOpenSelectedFilter, 5);
    EXPECT_EQ(prompt.lastOpenSuffix, "*.Hex;*.S1*;*.Bin");
    ASSERT_EQ(prompt.lastOpenFilters.size(), 6);
    const QStringList expectedFilters = {
        "All Files (*.*)|*.*",
        "All Binary Files (*.Bin)|*.Bin",
        "All Intel Hex Files (*.Hex,*.H16)|*.Hex;*.H16",
        "All Motorola Hex Files(*.S19,*.Sxx)|*.S19;*.Sx",
        "All Hex/Binary Files (*.Hex,*.S1*,*.Bin)|*.Hex;*.S1*;*.Bin",
        "Object files|*.hex;*.h16;*.mot;*.s19;*.bin",
    };
    // Description and patterns are joined with a bar so that one comparison covers both halves of
    // a filter and its place in the list.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(prompt.lastOpenFilters[i].description + "|" + prompt.lastOpenFilters[i].patterns,
                  expectedFilters[i]);

    ASSERT_TRUE(images.ImageLoaded);
    EXPECT_TRUE(prompt.allMessages().isEmpty());
    // The checksums cover the whole chip range of 0x10000 bytes, blank bytes included, not just
    // the 16 bytes from the file. The main image itself is larger and its rest does not count.
    const std::uint16_t sum = ReferenceSum16(images.Main.data(), 0x10000);
    const std::uint16_t crc = ReferenceCrc16(images.Main.data(), 0x10000);
    // The ACC value is the two's complement of the 16-bit sum, so that sum and ACC add up to zero
    // in 16 bits. The cast matters for a sum of 0, where 0x10000 has to wrap to 0.
    const std::uint16_t acc = std::uint16_t(0x10000 - sum);
    // Loading an object file leaves the EEP image blank, yet its checksums are reported as well,
    // over 8192 bytes of 0xFF.
    const std::vector<std::uint8_t> eep(8192, 0xFF);
    const QStringList expected = {
        Time + "Load object file of \"" + hex + "\".",
        Time + "File Start Address = 0x001F00.",
        Time + "File End Address   = 0x001F0F.",
        " ",
        Dots,
        Time + "Chip Start Address = 0x000000.",
        Time + "Chip End Address   = 0x00FFFF.",
        Time + "Chip ACC CheckSum  = 0x" + Hex4(acc) + "/0x" + Hex4(sum),
        Time + "Chip CRC CheckSum  = 0x" + Hex4(crc),
        Dots,
        Dots,
        Time + "Chip Info ACC CheckSum = 0x2000", // 8,192 x 0xFF sums to 0xE000
        Time + "Chip Info CRC CheckSum = 0x" + Hex4(ReferenceCrc16(eep.data(), eep.size())),
    };
    // Compares the full list, so the order counts: file range, chip range with its checksums, then
    // the EEP report. One additional line anywhere in the load, such as a warning, fails here.
    EXPECT_EQ(linesSince(before), expected);
    EXPECT_EQ(setup.MainSum, sum);
    EXPECT_EQ(setup.MainCrc, crc);
    EXPECT_EQ(display.statusPanel(0), "AccSum:0x" + Hex4(acc));
    EXPECT_EQ(display.statusPanel(1), "CRCSum:0x" + Hex4(crc));
    // The panel keeps the full path, while the product name is the file name alone.
    EXPECT_EQ(display.statusPanel(2), hex);
    EXPECT_EQ(display.productName(), "prog.hex");

    HexTableModel* view = controller.mainViewModel();
    // 0x10000 bytes at 16 to a row make 4096 rows; the 8192 bytes of EEP data make 512. Address
    // 0x1F00 is therefore row 0x1F0, and the row after it is still blank.
    ASSERT_EQ(view->rowCount(), 4096);
    EXPECT_EQ(cell(view, 0x1F0, 0), "0x00001F00");
    EXPECT_EQ(cell(view, 0x1F0, 1), "00");
    EXPECT_EQ(cell(view, 0x1F0, 16), "0F");
    EXPECT_EQ(cell(view, 0x1F1, 1), "FF");
    EXPECT_EQ(controller.eepViewModel()->rowCount(), 512);
}

TEST_F(ImageControllerTest, LoadStartsFromBlankLoadMoreKeepsWhatIsThere) {
    // The two files overlap on purpose: the first covers 0x00 to 0x0F with 0x11, the second 0x08
    // to 0x17 with 0x22. Bytes 0x00 to 0x07 then tell whether the first file survived, and 0x08 to
    // 0x0F which of the two won.
    const QString first = file("first.hex", IntelData(0x00, Bytes(0x10, 0x11)) + IntelEof());
    const QString second = file("second.S19", SRecord(1, 0x08, 2, Bytes(0x10, 0x22)));

    ASSERT_TRUE(load(first));
    ASSERT_TRUE(load(second, ImageController::LoadMode::Load));
    EXPECT_EQ(images.Main[0x00], 0xFF);
    EXPECT_EQ(images.Main[0x08], 0x22);
    EXPECT_EQ(display.productName(), "second.S19");

    // Loads the first file again, because the Load just before replaced it.
    ASSERT_TRUE(load(first));
    ASSERT_TRUE(load(second, ImageController::LoadMode::LoadMore));
    EXPECT_EQ(images.Main[0x00], 0x11);
    // The checks sit on both sides of each edge: 0x07 is the last byte left from the first file,
    // 0x08 and 0x17 are the ends of the second, and 0x18 was never loaded.
    EXPECT_EQ(images.Main[0x07], 0x11);
    EXPECT_EQ(images.Main[0x08], 0x22);
    EXPECT_EQ(images.Main[0x17], 0x22);
    EXPECT_EQ(images.Main[0x18], 0xFF);
    // Load More leaves the product name and the path panel to the last Load.
    EXPECT_EQ(display.productName(), "first.hex");
    EXPECT_EQ(display.statusPanel(2), first);
}

TEST_F(ImageControllerTest, TheExtensionChoosesTheReader) {
    using F = ImageController::ObjectFormat;
    // The extension is what follows the last dot of the file name, dot included and in upper case.
    // A dot in a folder name does not count, with either kind of slash, and a path ending in a
    // slash has no extension. Just .HEX, .H16, .MOT and .S19 pick a text reader; .S28 and .S37 are
    // read as raw binary although they usually hold S-records.
    const struct {
        const char* path;
        const char* extension;
        F format;
    } cases[] = {
        {"/work/prog.hex", ".HEX", F::IntelHex},
        {"/work/prog.Hex", ".HEX", F::IntelHex},
        {"C:\\work\\prog.H16", ".H16", F::IntelHex},
        {"/work/archive.tar.hex", ".HEX", F::IntelHex},
        {"/work/prog.mot", ".MOT", F::SRecord},
        {"/work/prog.s19", ".S19", F::SRecord},
        {"/work/prog.s28", ".S28", F::Binary},
        {"/work/prog.S37", ".S37", F::Binary},
        {"/work/prog.bin", ".BIN", F::Binary},
        {"/work/prog", "", F::Binary},
        {"/work/release.v2/prog", "", F::Binary},
        {"C:\\release.v2\\prog", "", F::Binary},
        {"A:prog", "", F::Binary},
        {"/work/prog.hex/", "", F::Binary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ImageController::FileExtension(c.path), c.extension);
        EXPECT_EQ(ImageController::ReaderFor(c.path), c.format);
    }

    // An S28 file or one without extension is loaded raw, after the offset dialog.
    const QByteArray srec = SRecord(2, 0x100, 3, {1}) + SRecord(8, 0, 3, {});
    // Puts a dot into the folder name, so a search for the last dot in the whole path would find
    // "v2/prog" as an extension.
    QDir(dir.path()).mkdir("release.v2");
    for (const QString& name : {QString("prog.s28"), QString("release.v2/prog")}) {
        SCOPED_TRACE(name.toStdString());
        prompt.offsetInitialTexts.clear();
        ASSERT_TRUE(load(file(name, srec)));
        EXPECT_EQ(prompt.offsetInitialTexts, QStringList{"0x00000000"});
        // The file's text itself lies in the image, beginning with the letter S. Had it been
        // parsed, the byte 1 would be at 0x100; the text is too short to reach that far, so 0xFF
        // there shows that it was not.
        EXPECT_EQ(images.Main[0], 'S');
        EXPECT_EQ(images.Main[0x100], 0xFF);
    }
    prompt.offsetInitialTexts.clear();
    // The counterpart: an .S19 file brings its own addresses, so no dialog opens and its byte
    // lands at 0x100.
    ASSERT_TRUE(load(file("prog.s19", SRecord(1, 0x100, 2, {1}))));
    EXPECT_TRUE(prompt.offsetInitialTexts.isEmpty());
    EXPECT_EQ(images.Main[0x100], 1);
}

TEST_F(ImageControllerTest, TheOffsetDialogPlacesABinaryFile) {
    const QString bin = file("data.bin", QByteArray("\xA1\xA2\xA3", 3));
    // Offsets may be decimal or hex with 0x, X or $ in front, and leading blanks are skipped.
    // LoadOffset keeps the number as typed, but the data is placed on the 16-byte line that holds
    // it: 0x1005 is stored as 0x1005 and the file starts at 0x1000. An answer that is no number
    // gives an error box, and the load still goes ahead at the chip start address.
    const struct {
        std::optional<QString> answer;
        std::uint32_t offset;
        std::uint32_t placed;
        bool conversionError;
    } cases[] = {
        {QString("0x1005"), 0x1005, 0x1000, false},
        {QString("4096"), 4096, 0x1000, false},
        {QString("  $2008"), 0x2008, 0x2000, false},
        {QString("X30"), 0x30, 0x30, false},
        {std::nullopt, 0, 0, false},
        {QString("12zz"), 0, 0, true},
        {QString(""), 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.value_or("<closed>").toStdString());
        prompt.clearMessages();
        prompt.offsetInitialTexts.clear();
        const int before = log.lineCount();
        // Succeeds for every answer in the table, the unreadable ones too. That is the dialog's
        // behaviour; LoadFile refuses such text instead.
        ASSERT_TRUE(load(bin, ImageController::LoadMode::Load, c.answer));
        EXPECT_EQ(prompt.offsetInitialTexts, QStringList{"0x00000000"});
        EXPECT_EQ(images.LoadOffset, c.offset);
        EXPECT_EQ(images.Main[c.placed], 0xA1);
        EXPECT_EQ(images.Main[c.placed + 2], 0xA3);
        if (c.conversionError) {
            EXPECT_EQ(prompt.errors,
                      QStringList{"'" + c.answer.value() + "' is not a valid integer value"});
        } else {
            EXPECT_TRUE(prompt.errors.isEmpty());
        }
        // The log must name the address where the data really went, not the one typed, so the
        // expected text is built from the rounded value.
        const QString start = QString::number(c.placed, 16).toUpper().rightJustified(6, u'0');
        EXPECT_TRUE(
            log.lines().mid(before).contains(Time + "File Start Address = 0x" + start + "."));
    }

    // The dialog opens on the chip start address, which is also what a closed dialog keeps.
    setup.ChipStartAddress = 0x120;
    prompt.offsetInitialTexts.clear();
    ASSERT_TRUE(load(bin));
    EXPECT_EQ(prompt.offsetInitialTexts, QStringList{"0x00000120"});
    EXPECT_EQ(images.Main[0x120], 0xA1);
}

// Every way a load can fail, in both modes: the image, ImageLoaded, the checksums, the views
// and the status texts stay exactly as they were, and the operator is told.
TEST_F(ImageControllerTest, AFailedLoadLeavesEverythingAsItWas) {
    // A folder whose name ends in .bin passes the choice of the reader, so the failure has to come
    // from opening or reading it.
    QDir(dir.path()).mkdir("folder.bin");
    // The texts begin with a valid record wherever a later one is wrong, so a reader that stored
    // bytes while parsing would be caught with address 0 changed. IntelLinear(0x30) leads to
    // 0x300000, the first address past the image. The big binary's offset 0x2FFFF8 goes down to
    // 0x2FFFF0, where 16 of its 32 bytes would fit; none may be stored. The field reason is a part
    // of the text the operator must see.
    const struct {
        const char* name;
        QString path;
        std::optional<QString> offset;
        const char* reason;
    } cases[] = {
        {"missing file", path("missing.hex"), {}, "missing.hex"},
        {"folder", path("folder.bin"), QString("0"), "folder.bin"},
        {"malformed record",
         file("bad.hex", IntelData(0, {1}) + ":0100000001\n" + IntelEof()),
         {},
         "Line 2"},
        {"checksum", file("bad.s19", SRecord(1, 0, 2, {1}) + "S104000002FF\n"), {}, "Line 2"},
        {"data beyond the image",
         file("far.hex", IntelData(0, {1}) + IntelLinear(0x30) + IntelData(0, {2})),
         {},
         "outside"},
        {"conflicting data",
         file("twice.mot", SRecord(1, 0, 2, {1}) + SRecord(1, 0, 2, {2})),
         {},
         "contradicts"},
        {"no data", file("empty.hex", IntelEof()), {}, "no data"},
        {"empty binary", file("empty.bin", {}), QString("0"), "no data"},
        {"binary past the end", file("big.bin", QByteArray(32, 'x')), QString("0x2FFFF8"),
         "do not fit"},
        {"negative offset", file("small.bin", QByteArray(1, 'x')), QString("-16"), "do not fit"},
    };
    // Both modes matter because Load clears the image and Load More does not: the clearing, too,
    // must wait until the file has been read and accepted. The flag is tried both ways, so a
    // failure can neither set nor reset it.
    for (const auto mode : {ImageController::LoadMode::Load, ImageController::LoadMode::LoadMore}) {
        for (const bool loaded : {false, true}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (loaded ? ", loaded" : ", not loaded") +
                             (mode == ImageController::LoadMode::Load ? ", Load" : ", Load More"));
                // Marks the first and the last byte of the image, which a premature clearing would
                // turn into 0xFF.
                images.Main[0] = 0x12;
                images.Main[0x2FFFFF] = 0x34;
                images.ImageLoaded = loaded;
                display.setProductName("before.hex");
                display.setStatusPanel(2, "before path");
                // A value no calculation put there; any new checksum report would replace it.
                setup.MainSum = 0x5555;
                const std::vector<std::uint8_t> main = images.Main;
                prompt.clearMessages();
                const int before = log.lineCount();

                EXPECT_FALSE(load(c.path, mode, c.offset));

                EXPECT_TRUE(images.Main == main);
                EXPECT_EQ(images.ImageLoaded, loaded);
                EXPECT_EQ(setup.MainSum, 0x5555);
                // No load succeeds in this test, so the view must still be in its unfilled state
                // from the start.
                EXPECT_FALSE(controller.mainViewModel()->filled());
                EXPECT_EQ(display.productName(), "before.hex");
                EXPECT_EQ(display.statusPanel(2), "before path");
                // Exactly one box per failure, with the full path and the reason, and two log
                // lines: the announcement of the load and the refusal.
                ASSERT_EQ(prompt.errors.size(), 1);
                EXPECT_TRUE(prompt.errors[0].contains(c.path));
                EXPECT_TRUE(prompt.errors[0].contains(c.reason)) << prompt.errors[0].toStdString();
                const QStringList lines = linesSince(before);
                ASSERT_EQ(lines.size(), 2);
                EXPECT_EQ(lines[0], Time + "Load object file of \"" + c.path + "\".");
                EXPECT_TRUE(lines[1].startsWith(Time + "Object file not loaded: "));
                EXPECT_TRUE(lines[1].contains(c.reason)) << lines[1].toStdString();
            }
        }
    }
}

TEST_F(ImageControllerTest, GridCellsFollowTheirFormats) {
    // Covers the edges of the text column: letters, 0x00, 0x7F as the last 7-bit value, 0x80 and
    // 0xFF, then spaces, which must be kept.
    const Bytes line = {0x41, 0x42, 0x00, 0x7F, 0x80, 0xFF, 0x20, 0x20,
                        0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
    std::copy(line.begin(), line.end(), images.Main.begin() + 0x1230);
    HexTableModel* view = controller.mainViewModel();

    controller.FillHexView(0, 0xFFFF);
    ASSERT_EQ(view->rowCount(), 4096);
    EXPECT_EQ(cell(view, 0x123, 0), "0x00001230");
    EXPECT_EQ(cell(view, 0x123, 1), "41");
    EXPECT_EQ(cell(view, 0x123, 3), "00");
    EXPECT_EQ(cell(view, 0x123, 4), "7F");
    EXPECT_EQ(cell(view, 0x123, 6), "FF");
    // 0x00, 0x80 and 0xFF appear as dots, while 0x7F is passed through as it is and blanks stay
    // blanks.
    EXPECT_EQ(cell(view, 0x123, 17), QString("AB.\x7F..") + QString(10, u' '));
    EXPECT_EQ(cell(view, 4095, 0), "0x0000FFF0");
    EXPECT_EQ(cell(view, 4095, 17), "................");

    // Lines counted from the range: the first line is first / 16, partial lines round up.
    const struct {
        std::uint32_t first, last;
        int rows;
        const char* firstAddress;
    } ranges[] = {
        {0x1234, 0x1243, 1, "0x00001230"},
        {0x10, 0x30, 3, "0x00000010"},
        {0x2FFFF0, 0x30000F, 1, "0x002FFFF0"},
    };
    for (const auto& r : ranges) {
        controller.FillHexView(r.first, r.last);
        EXPECT_EQ(view->rowCount(), r.rows);
        EXPECT_EQ(cell(view, 0, 0), r.firstAddress);
    }
    // Row 0 shows the whole line from 0x1230, so its text starts with the "AB" stored there
    // although the range begins four bytes later.
    controller.FillHexView(0x1234, 0x1243);
    EXPECT_EQ(cell(view, 0, 17), QString("AB.\x7F..") + QString(10, u' '));
}

TEST_F(ImageControllerTest, RefreshHexRowsTouchesTheTwoLinesOnly) {
    HexTableModel* view = controller.mainViewModel();
    controller.FillHexView(0, 0xFFFF);
    // Records each dataChanged signal with its corners, because what is tested is how much of the
    // view is told to redraw, not just what the cells hold afterwards.
    QList<std::pair<QModelIndex, QModelIndex>> changes;
    QObject::connect(view, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& a, const QModelIndex& b) {
                         changes.append({a, b});
                     });

    images.Main[0x105] = 0x5A;
    // Two lines are refreshed because a serial number starts three bytes past its address and
    // takes up to eight, so it ends at most ten bytes further on: in the same line or the next.
    // Address 0x105 is row 0x10 and column 6. The address column never changes and is left out.
    controller.RefreshHexRows(0x105);
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes[0].first.row(), 0x10);
    EXPECT_EQ(changes[0].first.column(), 1);
    EXPECT_EQ(changes[0].second.row(), 0x11);
    EXPECT_EQ(changes[0].second.column(), 17);
    EXPECT_EQ(cell(view, 0x10, 6), "5A");

    changes.clear();
    controller.RefreshHexRows(0xFFF0); // the next line is not shown
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes[0].first.row(), 0xFFF);
    EXPECT_EQ(changes[0].second.row(), 0xFFF);

    changes.clear();
    // Row 0x2000 is beyond the 4096 rows shown, so there must be no signal, not one with an
    // invalid index.
    controller.RefreshHexRows(0x20000);
    EXPECT_TRUE(changes.isEmpty());
}

TEST_F(ImageControllerTest, ChecksumLinesAndStatusPanels) {
    // The ACC value is 0x10000 minus the sum, cut to 16 bits: 0x1234 gives 0xEDCC and 1 gives
    // 0xFFFF. A sum of 0 must print as 0x0000, not as 0x10000.
    const struct {
        std::uint16_t sum;
        const char* accPanel;
        const char* accLine;
    } cases[] = {
        {0x1234, "AccSum:0xEDCC", "Chip ACC CheckSum  = 0xEDCC/0x1234"},
        {0x0000, "AccSum:0x0000", "Chip ACC CheckSum  = 0x0000/0x0000"},
        {0x0001, "AccSum:0xFFFF", "Chip ACC CheckSum  = 0xFFFF/0x0001"},
    };
    for (const auto& c : cases) {
        // A chip range of zeros with the sum put into its first bytes.
        std::fill(images.Main.begin(), images.Main.begin() + 0x10000, 0);
        // Spreads the wanted sum over as few bytes as possible. For 0x1234, which is 4660, that is
        // eighteen bytes of 0xFF (4590) and one of 0x46 (70); for 0 the loop does not run.
        unsigned rest = c.sum;
        for (std::size_t i = 0; rest > 0; ++i) {
            images.Main[i] = std::uint8_t(std::min(rest, 0xFFu));
            rest -= images.Main[i];
        }
        const int before = log.lineCount();
        controller.ReportMainChecksums(0, 0xFFFF);
        const QString crc = Hex4(ReferenceCrc16(images.Main.data(), 0x10000));
        EXPECT_EQ(setup.MainSum, c.sum);
        EXPECT_EQ(display.statusPanel(0), c.accPanel);
        EXPECT_EQ(display.statusPanel(1), "CRCSum:0x" + crc);
        EXPECT_EQ(linesSince(before),
                  (QStringList{Time + c.accLine, Time + "Chip CRC CheckSum  = 0x" + crc, Dots}));
    }
}

TEST_F(ImageControllerTest, EepViewChecksumsAndTheProgramEepTick) {
    // The tick follows the data: it is set when some byte within the EEP size is not 0xFF. The
    // index -1 stands for no change at all. The image buffer is longer than the EEP size, so a
    // byte at 8192 can be set but must not count.
    const struct {
        const char* name;
        int at;
        std::uint8_t value;
        bool ticked;
    } cases[] = {
        {"all erased", -1, 0, false},
        {"first byte", 0, 0xFE, true},
        {"last byte of the EEP size", 8191, 0x00, true},
        {"beyond the EEP size", 8192, 0x00, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(images.Eep.begin(), images.Eep.end(), 0xFF);
        if (c.at >= 0)
            images.Eep[std::size_t(c.at)] = c.value;
        // Starts from the opposite of the expected result, so the controller has to set the tick
        // as well as take it away.
        settings.values.ChkBoxEep = !c.ticked;
        const int before = log.lineCount();
        controller.ShowEepImage();
        EXPECT_EQ(settings.values.ChkBoxEep, c.ticked);
        const std::uint16_t acc = std::uint16_t(0x10000 - ReferenceSum16(images.Eep.data(), 8192));
        const std::uint16_t crc = ReferenceCrc16(images.Eep.data(), 8192);
        // Unlike MainSum, which holds the plain sum, EepAcc holds the complemented one. Mixing the
        // two up gives a wrong comparison wherever both are used.
        EXPECT_EQ(setup.EepAcc, acc);
        EXPECT_EQ(setup.EepCrc, crc);
        EXPECT_EQ(linesSince(before),
                  (QStringList{Time + "Chip Info ACC CheckSum = 0x" + Hex4(acc),
                               Time + "Chip Info CRC CheckSum = 0x" + Hex4(crc)}));
    }
    HexTableModel* view = controller.eepViewModel();
    ASSERT_EQ(view->rowCount(), 512);
    EXPECT_EQ(cell(view, 1, 0), "0x00000010");
    EXPECT_EQ(cell(view, 511, 0), "0x00001FF0");
    // The EEP start address is added to the addresses shown, so row 1 now reads 0x8010. The data
    // is still taken from the beginning of the EEP image.
    setup.EepStartAddress = 0x8000;
    controller.ShowEepImage();
    EXPECT_EQ(cell(view, 1, 0), "0x00008010");
}

TEST_F(ImageControllerTest, EepDataFilesLoadUpToTheEepSize) {
    // The sizes lie around the limit of 8192. A file that is too long is still loaded, up to the
    // limit and with a message, and an empty one is accepted, whereas an empty object file is
    // refused.
    const struct {
        const char* name;
        int size;
        bool outOfBuffer;
    } cases[] = {
        {"short", 100, false},          {"exact", 8192, false}, {"one byte too long", 8193, true},
        {"much too long", 20000, true}, {"empty", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A filler other than the erased value 0xFF shows that a short file leaves the bytes
        // behind it alone instead of clearing them.
        std::fill(images.Eep.begin(), images.Eep.end(), 0x55);
        QByteArray contents(c.size, '\0');
        for (int i = 0; i < c.size; ++i)
            contents[i] = char(i * 7 + 1);
        const QString p = file(QString(c.name) + ".eep", contents);
        prompt.clearMessages();
        prompt.openAnswers.push_back(p);
        const int before = log.lineCount();
        controller.LoadEepData1Click();

        const int stored = std::min(c.size, 8192);
        for (int i = 0; i < 8192; ++i) {
            const std::uint8_t want = i < stored ? std::uint8_t(i * 7 + 1) : 0x55;
            ASSERT_EQ(images.Eep[std::size_t(i)], want) << i;
        }
        // The first byte past the EEP size, which exists in the buffer and must not be reached
        // even by the 20000-byte file.
        EXPECT_EQ(images.Eep[8192], 0x55);
        EXPECT_EQ(prompt.informations,
                  c.outOfBuffer ? QStringList{"File is out of buffer!!!"} : QStringList{});
        const QStringList lines = linesSince(before);
        // The announcement and two checksum lines, plus the warning at the end when bytes were
        // left out.
        ASSERT_EQ(lines.size(), c.outOfBuffer ? 4 : 3);
        EXPECT_EQ(lines[0], Time + "Load Info Data file of \"" + p + "\" at 03.03.21,13:36:12");
        EXPECT_TRUE(lines[1].startsWith(Time + "Chip Info ACC CheckSum = 0x"));
        // The box alone would be gone with its click; the log keeps what was left out.
        if (c.outOfBuffer) {
            EXPECT_EQ(lines[3], Time + "\"" + QString(c.name) +
                                    ".eep\" is longer than the 8192-byte EEP image: the bytes "
                                    "past its end are left out.");
        }
        EXPECT_EQ(controller.loadWarnings().size(), c.outOfBuffer ? 1 : 0);
        EXPECT_EQ(controller.eepViewModel()->rowCount(), 512);
    }

    // A file that cannot be read ends the command before the view; so does a FIFO, at once
    // instead of waiting for a writer.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("pipe.eep")), 0600), 0);
    for (const QString& name : {QStringLiteral("missing.eep"), QStringLiteral("pipe.eep")}) {
        SCOPED_TRACE(name.toStdString());
        prompt.clearMessages();
        const int before = log.lineCount();
        EXPECT_FALSE(controller.LoadEepFile(path(name)));
        ASSERT_EQ(prompt.errors.size(), 1);
        EXPECT_TRUE(prompt.errors[0].contains(name));
        // One line in the log for the whole attempt: no checksum lines follow, so the view step
        // was not reached.
        EXPECT_EQ(linesSince(before).size(), 1);
    }
    // Refers to the last pass of the loop, the pipe, since each pass clears the messages before it
    // loads.
    EXPECT_TRUE(prompt.errors[0].contains("is a FIFO")) << prompt.errors[0].toStdString();

    // Cancelling the dialog does nothing at all.
    const int beforeCancel = log.lineCount();
    controller.LoadEepData1Click();
    EXPECT_EQ(log.lineCount(), beforeCancel);
}

TEST_F(ImageControllerTest, SaveFileNeedsDataAndWritesTheChipRange) {
    // Without an image the command stops before the dialog, so no save is counted.
    controller.FileSaveBtnClick();
    EXPECT_EQ(prompt.informations, QStringList{"No data to be saved!"});
    EXPECT_EQ(prompt.saveCalls, 0);

    ASSERT_TRUE(load(file("part.hex", IntelData(0x10, {1, 2, 3}) + IntelEof())));
    prompt.clearMessages();
    // A cancelled dialog gives the same message as a missing image, although there is data this
    // time. Saving EEP data differs: there a cancel is silent.
    controller.FileSaveBtnClick(); // cancelled
    EXPECT_EQ(prompt.informations, QStringList{"No data to be saved!"});
    ASSERT_EQ(prompt.lastSaveFilters.size(), 1);
    EXPECT_EQ(prompt.lastSaveFilters[0].description, "All Binary Files(*.BIN)");
    EXPECT_EQ(prompt.lastSaveFilters[0].patterns, "*.BIN");
    EXPECT_EQ(prompt.lastSaveSuffix, "*.bin");

    prompt.clearMessages();
    const QString out = path("main.bin");
    prompt.saveAnswers.push_back(out);
    controller.FileSaveBtnClick();
    EXPECT_EQ(prompt.informations, QStringList{"File \"" + out + "\" has saved"});
    const QByteArray saved = ReadFile(out);
    // The file holds the chip range, 65536 bytes with blanks as 0xFF: neither the three loaded
    // bytes alone nor the whole, larger image.
    ASSERT_EQ(saved.size(), 65536);
    QByteArray expected(65536, '\xFF');
    expected[0x10] = 1;
    expected[0x11] = 2;
    expected[0x12] = 3;
    EXPECT_EQ(saved, expected);

    // And it loads back as a binary file to the same place.
    ASSERT_TRUE(load(out, ImageController::LoadMode::Load, QString("0")));
    EXPECT_TRUE(std::equal(images.Main.begin(), images.Main.begin() + 0x10000,
                           reinterpret_cast<const std::uint8_t*>(saved.constData())));
}

TEST_F(ImageControllerTest, SaveEepDataWritesTheEepSizeAndLoadsBack) {
    const QString blank = path("blank.bin");
    // No data has been loaded, and still the save goes through: a blank EEP image is written as
    // 8192 bytes of 0xFF, where the main image would be refused.
    prompt.saveAnswers.push_back(blank);
    controller.SaveEepData1Click();
    EXPECT_EQ(prompt.informations,
              QStringList{"EEP dtat has been saved to file of \"" + blank + "\"!"});
    EXPECT_EQ(ReadFile(blank), QByteArray(8192, '\xFF'));

    prompt.clearMessages();
    controller.SaveEepData1Click(); // cancelled: nothing, not even a message
    EXPECT_TRUE(prompt.allMessages().isEmpty());

    for (std::size_t i = 0; i < 8192; ++i)
        images.Eep[i] = std::uint8_t(i * 13);
    // Works out the checksums of the new pattern; writing to the image directly does not update
    // setup, and the values taken below would be those from before.
    controller.ShowEepImage();
    const std::vector<std::uint8_t> eep = images.Eep;
    const std::uint16_t crc = setup.EepCrc;
    const std::uint16_t acc = setup.EepAcc;
    ASSERT_TRUE(controller.SaveEepImage(path("eep.bin")));
    // Wipes the image so that the comparison can succeed only with bytes that came from the file.
    std::fill(images.Eep.begin(), images.Eep.end(), 0xFF);
    ASSERT_TRUE(controller.LoadEepFile(path("eep.bin")));
    // Compares the whole buffer, also the part past the EEP size that is not saved. That part is
    // equal because it was 0xFF before and was refilled with 0xFF.
    EXPECT_TRUE(images.Eep == eep);
    EXPECT_EQ(setup.EepCrc, crc);
    EXPECT_EQ(setup.EepAcc, acc);
}

TEST_F(ImageControllerTest, AFailedSaveIsReportedInsteadOfSuccess) {
    // Set by hand so that the main save gets past its check for data and reaches the write that
    // has to fail.
    images.ImageLoaded = true;
    const QString nowhere = path("no/such/folder/out.bin");
    for (int which = 0; which < 2; ++which) {
        prompt.clearMessages();
        prompt.saveAnswers.push_back(nowhere);
        const int before = log.lineCount();
        if (which == 0)
            controller.FileSaveBtnClick();
        else
            controller.SaveEepData1Click();
        EXPECT_TRUE(prompt.informations.isEmpty());
        ASSERT_EQ(prompt.errors.size(), 1);
        // The failure takes the place of the success message: one error box with the path, one log
        // line, and no information box.
        EXPECT_TRUE(prompt.errors[0].contains(nowhere));
        const QStringList lines = linesSince(before);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith(Time + "File not saved: "));
    }
    EXPECT_FALSE(QFile::exists(nowhere));
}

TEST_F(ImageControllerTest, SerialNumberPatchWritesThreeBytesPastItsAddress) {
    // The number starts at address + 3. Four bytes hold the serial number; eight hold SnHigh as
    // well, which comes first in big-endian order and last in little-endian order. In the last
    // case 0xFFF9 + 3 is 0xFFFC, so the four bytes end exactly on 0xFFFF, the highest address
    // still accepted.
    const struct {
        const char* name;
        std::uint32_t address, value, high;
        bool eightBytes, bigEndian;
        Bytes bytes;
    } cases[] = {
        {"4 bytes little-endian",
         0xFFF0,
         0x12345678,
         0xFFFFFFFF,
         false,
         false,
         {0x78, 0x56, 0x34, 0x12}},
        {"4 bytes big-endian",
         0xFFF0,
         0x12345678,
         0xFFFFFFFF,
         false,
         true,
         {0x12, 0x34, 0x56, 0x78}},
        {"8 bytes big-endian", 0x100, 0x00000002, 0x00000001, true, true, {0, 0, 0, 1, 0, 0, 0, 2}},
        {"8 bytes little-endian",
         0x100,
         0x00000002,
         0x00000001,
         true,
         false,
         {2, 0, 0, 0, 1, 0, 0, 0}},
        {"the last bytes of the chip",
         0xFFF9,
         0xA1B2C3D4,
         0,
         false,
         false,
         {0xD4, 0xC3, 0xB2, 0xA1}},
    };
    // The view must have its rows before the patch, since a refresh reports just the rows that are
    // shown.
    controller.FillHexView(0, 0xFFFF);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller.InitialiseImages();
        std::fill(images.Main.begin(), images.Main.end(), 0xFF);
        setup.SnAddress = c.address;
        setup.SerialNumber = c.value;
        setup.SnHigh = c.high;
        settings.values.ChkBoxSNLen = c.eightBytes;
        settings.values.SNOrderChk = c.bigEndian;
        int changedRows = 0;
        // Kept in a variable so that it can be cut at the end of the pass. The lambda refers to
        // changedRows, which belongs to this pass alone; a connection left over would write to a
        // variable that no longer exists.
        const auto connection =
            QObject::connect(controller.mainViewModel(), &QAbstractItemModel::dataChanged,
                             [&](const QModelIndex& a, const QModelIndex& b) {
                                 changedRows += b.row() - a.row() + 1;
                             });
        const int before = log.lineCount();

        ASSERT_TRUE(controller.PatchSerialNumber());
        QObject::disconnect(connection);

        // Three bytes past the address are where the number begins. The byte before it and the one
        // after it are checked as well, to catch a patch that is shifted or too long.
        const std::size_t start = std::size_t(c.address) + 3;
        for (std::size_t i = 0; i < c.bytes.size(); ++i)
            EXPECT_EQ(images.Main[start + i], c.bytes[i]) << i;
        EXPECT_EQ(images.Main[start - 1], 0xFF);
        if (start + c.bytes.size() < images.Main.size()) {
            EXPECT_EQ(images.Main[start + c.bytes.size()], 0xFF);
        }
        // The patch changes the chip's contents, so it has to report the checksums again;
        // otherwise MainSum would still describe the image without the number.
        EXPECT_EQ(setup.MainSum, ReferenceSum16(images.Main.data(), 0x10000));
        EXPECT_EQ(linesSince(before).size(), 3); // the two checksum lines and the dots
        if (c.address < 0x10000) {
            // The line of the address and the next one, as far as the view shows them.
            EXPECT_EQ(changedRows, c.address / 16 + 1 < 4096 ? 2 : 1);
            // The row comes from the first byte written, not from the address. For 0xFFF0 that is
            // 0xFFF3: row 0xFFF, column 4.
            const int row = int(start / 16);
            EXPECT_EQ(cell(controller.mainViewModel(), row, int(start % 16) + 1),
                      HexTableModel::ByteText(c.bytes[0]));
        }
    }
}

TEST_F(ImageControllerTest, SerialNumberPatchOutsideImageOrChipIsRefused) {
    // The image limit is tested before the chip range, so an address outside both is reported
    // against the image. 0x2FFFFD + 3 is already past the end; 0x2FFFF9 leaves room for four bytes
    // but not for eight. 0xFFFFFFFF + 3 would wrap to 2 in 32 bits and must be refused all the
    // same. 0xFFFA and 0xFFF6 put just their last byte at 0x10000, and 0x0FFC starts at 0x0FFF,
    // one byte below the chip start.
    const struct {
        std::uint32_t chipStart;
        std::uint32_t address;
        bool eightBytes;
        const char* reason;
    } cases[] = {{0, 0x2FFFFD, false, "out of the main image"},
                 {0, 0x2FFFF9, true, "out of the main image"},
                 {0, 0x300000, false, "out of the main image"},
                 {0, 0xFFFFFFFF, false, "out of the main image"},
                 {0, 0xFFFFFFFC, true, "out of the main image"},
                 {0, 0xFFFA, false, "out of the chip range 0x000000-0x00FFFF"},
                 {0, 0xFFF6, true, "out of the chip range 0x000000-0x00FFFF"},
                 {0, 0x10000, false, "out of the chip range"},
                 {0, 0x2FFFF9, false, "out of the chip range"},
                 {0x1000, 0x0FFC, false, "out of the chip range 0x001000-0x00FFFF"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        setup.ChipStartAddress = c.chipStart;
        setup.SnAddress = c.address;
        setup.SerialNumber = 0x12345678;
        setup.SnHigh = 0x9ABCDEF0;
        // Stands for the checksum of the unpatched image. A refusal must leave it alone, and the
        // image with it, so that no part of a number is ever written.
        setup.MainSum = 0x4242;
        settings.values.ChkBoxSNLen = c.eightBytes;
        const std::vector<std::uint8_t> main = images.Main;
        const int before = log.lineCount();
        EXPECT_FALSE(controller.PatchSerialNumber());
        EXPECT_TRUE(images.Main == main);
        EXPECT_EQ(setup.MainSum, 0x4242);
        const QStringList lines = linesSince(before);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].contains(c.reason)) << lines[0].toStdString();
    }
}

// A file that takes the raw binary way but starts like object-file text loads as raw binary all
// the same, with one more line that names what it looks like.
TEST_F(ImageControllerTest, RawBinaryThatLooksLikeObjectTextIsNamed) {
    const QByteArray intel = IntelData(0, {1, 2, 3}) + IntelEof();
    // Blanks and line ends before the first record are skipped. A colon or an S is not enough: a
    // hex digit has to follow the colon and a record type the S, so ":G", "Serial 12" and a single
    // colon are taken as plain data.
    const struct {
        const char* name;
        QByteArray contents;
        const char* named; // nullptr: no extra line
    } cases[] = {
        {"prog.bin", intel, "looks like an Intel HEX file"},
        {"prog", "  \r\n\t" + intel, "looks like an Intel HEX file"},
        {"prog.s28", "S00600004844521B\r\nS2080000000102030405EA\r\n",
         "looks like a Motorola S-record file"},
        {"PROG.S37", "\nS7050000000000FA\n", "looks like a Motorola S-record file"},
        {"data.bin", QByteArray("\x3A\x47\x00\x01", 4), nullptr},
        {"data2.bin", "Serial 12", nullptr},
        {"data3.bin", QByteArray("\x02\x10\x00\x00", 4), nullptr},
        {"one.bin", ":", nullptr},
        {"empty.bin", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString p = file(QString::fromLatin1(c.name), c.contents);
        const int before = log.lineCount();
        // An empty file cannot be loaded at all, so for it the load itself is expected to fail and
        // the rest of the pass is left out.
        ASSERT_EQ(load(p, ImageController::LoadMode::Load, "0x100"), !c.contents.isEmpty());
        if (c.contents.isEmpty())
            continue;
        // Read as raw bytes at the offset, text and all.
        EXPECT_TRUE(std::equal(c.contents.begin(), c.contents.end(), images.Main.begin() + 0x100,
                               [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }));
        const QStringList lines = linesSince(before);
        const QStringList named = lines.filter("looks like");
        if (!c.named) {
            EXPECT_TRUE(named.isEmpty()) << named.join('\n').toStdString();
            continue;
        }
        ASSERT_EQ(named.size(), 1);
        // The hint comes after the checksum report, as the last line of the load, where the
        // operator sees it.
        EXPECT_EQ(named[0], lines.last());
        EXPECT_TRUE(named[0].contains(QString::fromLatin1(c.name)));
        EXPECT_TRUE(named[0].contains(QString::fromLatin1(c.named))) << named[0].toStdString();
    }
    // Files whose extension picks their reader are not named.
    const int before = log.lineCount();
    ASSERT_TRUE(load(file("real.hex", intel)));
    EXPECT_TRUE(linesSince(before).filter("looks like").isEmpty());
}

TEST_F(ImageControllerTest, BatchEntryPointsNeedNoDialog) {
    const QString bin = file("data.bin", QByteArray("\x01\x02", 2));
    // LoadFile gets the offset as text and follows the same rounding as the dialog: 0x105 places
    // the data at 0x100.
    ASSERT_TRUE(controller.LoadFile(bin, ImageController::LoadMode::LoadMore, "0x105"));
    EXPECT_TRUE(prompt.offsetInitialTexts.isEmpty());
    EXPECT_EQ(images.Main[0x100], 0x01);
    // With no offset text the file goes to the chip start address, 0 here. As this is a Load, the
    // earlier copy at 0x100 is gone.
    ASSERT_TRUE(controller.LoadFile(bin, ImageController::LoadMode::Load));
    EXPECT_EQ(images.Main[0x100], 0xFF);
    EXPECT_EQ(images.Main[0x000], 0x01);

    // Without a dialog nobody could correct a wrong offset: the load is refused.
    const std::vector<std::uint8_t> main = images.Main;
    // A prefix without digits is no number. In the dialog such an answer falls back to the chip
    // start address and loads; here the image has to stay as it is.
    EXPECT_FALSE(controller.LoadFile(bin, ImageController::LoadMode::Load, "0x"));
    EXPECT_TRUE(images.Main == main);
    EXPECT_EQ(prompt.errors, QStringList{"'0x' is not a valid integer value"});
    // A negative offset would wrap round to the top of the address range: refused as well.
    prompt.clearMessages();
    EXPECT_FALSE(controller.LoadFile(bin, ImageController::LoadMode::Load, " -0x10"));
    EXPECT_TRUE(images.Main == main);
    EXPECT_EQ(prompt.errors, QStringList{"The BIN offset '-0x10' is below zero."});
    EXPECT_EQ(log.lines().back(),
              Time + "Object file not loaded: The BIN offset '-0x10' is below zero.");

    EXPECT_TRUE(controller.SaveMainImage(path("main.bin")));
    EXPECT_EQ(ReadFile(path("main.bin")).size(), 65536);
    EXPECT_TRUE(controller.SaveEepImage(path("eep.bin")));
    EXPECT_TRUE(controller.LoadEepFile(path("eep.bin")));

    // Takes the image away again, so that saving is refused for want of data and no file is
    // created. This holds for the call without a dialog just as for the button.
    controller.InitialiseImages();
    prompt.clearMessages();
    EXPECT_FALSE(controller.SaveMainImage(path("nothing.bin")));
    EXPECT_EQ(prompt.informations, QStringList{"No data to be saved!"});
    EXPECT_FALSE(QFile::exists(path("nothing.bin")));
}

// Data the chip range does not hold stays in the image but is never programmed: one line says
// where it lies, before the operator programs chips without it.
TEST_F(ImageControllerTest, DataOutsideTheChipRangeIsNamed) {
    // The ranges are cut at the chip's edges: 16 bytes from 0xFFF8 end at 0x10007, and only
    // 0x10000 to 0x10007 is named. That record also shows that addresses run on past 0xFFFF
    // instead of wrapping to 0. Data on both sides of the chip gives one line with two ranges, not
    // two lines.
    const struct {
        const char* name;
        std::uint32_t chipStart;
        QByteArray records;
        QString line; // empty: no such line
    } cases[] = {
        {"inside", 0, IntelData(0xFFF0, Bytes(16, 1)) + IntelEof(), {}},
        {"above", 0, IntelLinear(0x1) + IntelData(0x0000, Bytes(16, 1)) + IntelEof(),
         "File data at 0x010000..0x01000F lies outside the chip range 0x000000..0x00FFFF: it is "
         "kept in the image but never programmed."},
        {"across the end", 0, IntelData(0xFFF8, Bytes(16, 1)) + IntelEof(),
         "File data at 0x010000..0x010007 lies outside the chip range 0x000000..0x00FFFF: it is "
         "kept in the image but never programmed."},
        {"on both sides", 0x1000,
         IntelData(0x0FF0, Bytes(16, 1)) + IntelLinear(0x1) + IntelData(0x0000, Bytes(2, 1)) +
             IntelEof(),
         "File data at 0x000FF0..0x000FFF and 0x010000..0x010001 lies outside the chip range "
         "0x001000..0x00FFFF: it is kept in the image but never programmed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays in setup for the following passes, so every case sets it, including those that use
        // 0.
        setup.ChipStartAddress = c.chipStart;
        const int before = log.lineCount();
        ASSERT_TRUE(load(file("data.hex", c.records)));
        const QStringList outside =
            linesSince(before).filter(QStringLiteral("lies outside the chip range"));
        if (c.line.isEmpty())
            EXPECT_TRUE(outside.isEmpty()) << outside.join('\n').toStdString();
        else
            EXPECT_EQ(outside, QStringList{Time + c.line});
    }
}

// Every load that reads but may not hold what was meant ends with one log line per warning. The
// window takes it; with warnings refused (a batch run) the image stays as it was and one more
// line and a box say so.
TEST_F(ImageControllerTest, LoadWarningsAreLogLinesAndRefusedLoadsChangeNothing) {
    enum class Target { Load, LoadMore, Eep };
    const QByteArray intel = IntelData(0x100, Bytes(16, 0x11)) + IntelEof();
    // In the Load More cases the earlier file has 0x11 from 0x100 to 0x10F. Writing 11 11 33 34 11
    // at 0x108 changes two of these, at 0x10A and 0x10B; equal bytes do not count. The 0xFF case
    // shows that loaded addresses are remembered apart from their values: 0x1FF and 0x200 both
    // hold 0xFF before, but only 0x200 was loaded. After a read-back nothing counts as loaded, so
    // the same overwriting gives no warning.
    const struct {
        const char* what;
        QByteArray earlier; // a Load before, when not empty
        bool readBack;      // a chip read-back after the earlier load
        const char* name;
        QByteArray contents;
        Target target;
        QString warning; // empty: none
    } cases[] = {
        {"an Intel HEX file without its end-of-file record",
         {},
         false,
         "cut.hex",
         IntelData(0x100, Bytes(16, 0x11)),
         Target::Load,
         "\"cut.hex\" has no end-of-file record: it may have been cut short."},
        {"an S-record file without a termination record",
         {},
         false,
         "plain.s19",
         SRecord(1, 0x100, 2, Bytes(16, 0x11)),
         Target::Load,
         {}},
        {"data outside the chip range",
         {},
         false,
         "high.hex",
         IntelLinear(0x2) + IntelData(0x10, Bytes(4, 0x22)) + IntelEof(),
         Target::Load,
         "File data at 0x020010..0x020013 lies outside the chip range 0x000000..0x00FFFF: it is "
         "kept in the image but never programmed."},
        {"raw binary that reads as S-records",
         {},
         false,
         "text.bin",
         SRecord(1, 0x100, 2, Bytes(4, 0x11)),
         Target::Load,
         "\"text.bin\" looks like a Motorola S-record file, but is read as raw binary data "
         "(S-records are read from .MOT and .S19 files)."},
        {"Load More over bytes an earlier load set", intel, false, "over.hex",
         IntelData(0x108, {0x11, 0x11, 0x33, 0x34, 0x11}) + IntelEof(), Target::LoadMore,
         "\"over.hex\" changes 2 bytes that an earlier load set, the first at 0x00010A."},
        {"Load More over a byte an earlier load set to 0xFF", IntelData(0x200, {0xFF}) + IntelEof(),
         false, "over.hex", IntelData(0x1FF, {0x00, 0x00}) + IntelEof(), Target::LoadMore,
         "\"over.hex\" changes 1 byte that an earlier load set, the first at 0x000200."},
        {"Load More that repeats what is there or fills a gap",
         intel,
         false,
         "gap.hex",
         IntelData(0x10F, {0x11, 0x44}) + IntelEof(),
         Target::LoadMore,
         {}},
        {"Load More over bytes a read-back set",
         intel,
         true,
         "over.hex",
         IntelData(0x108, {0x33}) + IntelEof(),
         Target::LoadMore,
         {}},
        {"EEP data longer than the EEP image",
         {},
         false,
         "long.eep",
         QByteArray(8200, '\x5A'),
         Target::Eep,
         "\"long.eep\" is longer than the 8192-byte EEP image: the bytes past its end are left "
         "out."},
        {"EEP data that is an Intel HEX file",
         {},
         false,
         "demo.hex",
         intel,
         Target::Eep,
         "\"demo.hex\" looks like an Intel HEX file, but an EEP data file is read as raw bytes: "
         "its text goes into the EEP image as it stands."},
        {"EEP data that is an S-record file",
         {},
         false,
         "demo.s19",
         "S00600004844521B\n" + SRecord(1, 0, 2, {1}),
         Target::Eep,
         "\"demo.s19\" looks like a Motorola S-record file, but an EEP data file is read as raw "
         "bytes: its text goes into the EEP image as it stands."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString p = file(QString::fromLatin1(c.name), c.contents);
        const QString advice = QStringLiteral("Such files are refused here.");
        for (const bool refuse : {false, true}) {
            SCOPED_TRACE(refuse ? "refused" : "taken");
            controller.InitialiseImages();
            // Lifted before the earlier load, because the refusal of the previous case would still
            // be in force.
            controller.setLoadWarningRefusal(std::nullopt);
            if (!c.earlier.isEmpty()) {
                ASSERT_TRUE(controller.LoadFile(file("earlier.hex", c.earlier),
                                                ImageController::LoadMode::Load));
            }
            if (c.readBack)
                controller.ForgetLoadedRanges();
            // Taken after the earlier load: a refused load has to go back to this state, not to a
            // blank image.
            const std::vector<std::uint8_t> main = images.Main;
            const std::vector<std::uint8_t> eep = images.Eep;
            prompt.clearMessages();
            controller.setLoadWarningRefusal(refuse ? std::optional(advice) : std::nullopt);
            const int before = log.lineCount();
            // The offset is passed for every object file but matters just for text.bin, the one
            // case read as raw binary. The records in the others carry their addresses.
            const bool loaded = c.target == Target::Eep
                                    ? controller.LoadEepFile(p)
                                    : controller.LoadFile(p,
                                                          c.target == Target::Load
                                                              ? ImageController::LoadMode::Load
                                                              : ImageController::LoadMode::LoadMore,
                                                          "0x100");
            const QStringList lines = linesSince(before);
            // The warnings belong to the latest load alone and are kept when it is refused, so
            // that a caller can still see the cause.
            EXPECT_EQ(controller.loadWarnings(),
                      c.warning.isEmpty() ? QStringList{} : QStringList{c.warning});
            if (c.warning.isEmpty()) {
                EXPECT_TRUE(loaded);
                EXPECT_TRUE(prompt.errors.isEmpty()) << prompt.errors.join('\n').toStdString();
                // With no warning there is nothing to refuse, so these cases must load in both
                // rounds.
                continue;
            }
            if (!refuse) {
                EXPECT_TRUE(loaded);
                EXPECT_EQ(lines.filter(c.warning), QStringList{Time + c.warning});
                EXPECT_EQ(lines.last(), Time + c.warning) << "the load ends with its warnings";
                EXPECT_TRUE(prompt.errors.isEmpty());
                continue;
            }
            const QString refusal =
                c.target == Target::Eep
                    ? "EEP data not loaded: " + advice + " The EEP image is unchanged."
                    : "Object file not loaded: " + advice + " The main image is unchanged.";
            EXPECT_FALSE(loaded);
            ASSERT_GE(lines.size(), 2);
            // The reason comes before the refusal in the log, while the box shows the refusal
            // alone. For an object file the announcement comes earlier still, which is why just
            // the last two lines are compared.
            EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{Time + c.warning, Time + refusal}));
            EXPECT_EQ(prompt.errors, QStringList{refusal});
            EXPECT_TRUE(images.Main == main);
            EXPECT_TRUE(images.Eep == eep);
        }
    }

    // A job's image is taken whole, its warnings for the caller to judge.
    controller.setLoadWarningRefusal(QStringLiteral("Refused."));
    std::vector<std::uint8_t> job(images.Main.size(), 0xFF);
    job[0x20000] = 0x01;
    // The two addresses are the first and last loaded byte, here the same one. They are needed
    // because the job's image has full size and its 0xFF bytes do not tell whether they were
    // loaded.
    controller.LoadPreparedImage(QStringLiteral("line.cvxjob"), job, 0x20000, 0x20000,
                                 QStringLiteral("line.hex"));
    EXPECT_EQ(images.Main[0x20000], 0x01);
    EXPECT_EQ(controller.loadWarnings(),
              QStringList{"File data at 0x020000..0x020000 lies outside the chip range "
                          "0x000000..0x00FFFF: it is kept in the image but never programmed."});
    // And a Load More over it counts the job's bytes as loaded ones.
    controller.setLoadWarningRefusal(std::nullopt);
    // Changes the job's 0x01 at 0x20000 to 0x02. The address is outside the chip range too, so
    // this load has a second warning, and the check below filters for the one it wants.
    ASSERT_TRUE(
        controller.LoadFile(file("more.hex", IntelLinear(0x2) + IntelData(0, {2}) + IntelEof()),
                            ImageController::LoadMode::LoadMore));
    EXPECT_EQ(controller.loadWarnings().filter("changes 1 byte").size(), 1)
        << controller.loadWarnings().join('\n').toStdString();
}

TEST_F(ImageControllerTest, AHiddenEepTabSkipsTheEepView) {
    // With the tab hidden a load skips the whole EEP step: the view stays unfilled and the two
    // "Chip Info" checksum lines are missing from the log.
    controller.SetEepTabShown(false);
    ASSERT_TRUE(load(file("a.hex", IntelData(0, {1}) + IntelEof())));
    EXPECT_FALSE(controller.eepViewModel()->filled());
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.contains("Chip Info"));
}

} // namespace
