// Our object-file readers against an independent implementation, srec_cat (Debian's srecord):
// random images written by srec_cat as Intel HEX (16-bit, segment and linear addressing) and as
// S19, S28 and S37 must load byte for byte as srec_cat itself loads them, files that srec_cat
// refuses must be refused by ours, and a real toolchain's output loads as srec_cat loads it.
// Skips when srec_cat is not installed.
#include "ImageFile.h"
#include "ObjectText.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <random>

using namespace corvex;
using namespace corvex::test;

namespace {

constexpr std::size_t FullImage = 0x300000;

enum class Kind { IntelHex, SRecord };

struct Format {
    const char* name;
    Kind kind;
    int addressLength;   // srec_cat -address-length
    std::uint32_t space; // addresses the format can reach inside our image
};

// The tests pick rows by index, such as Formats[2] for linear Intel HEX and Formats[4] for S28, so
// the order must stay. Linear Intel HEX, S28 and S37 could address bytes past the image, so their
// space is held to FullImage.
const Format Formats[] = {
    {"Intel HEX, 16-bit addresses", Kind::IntelHex, 2, 0x10000},
    {"Intel HEX, extended segment addresses", Kind::IntelHex, 3, 0x100000},
    {"Intel HEX, extended linear addresses", Kind::IntelHex, 4, FullImage},
    {"S19", Kind::SRecord, 2, 0x10000},
    {"S28", Kind::SRecord, 3, FullImage},
    {"S37", Kind::SRecord, 4, FullImage},
};

QString FormatOption(Kind kind) {
    return kind == Kind::IntelHex ? QStringLiteral("-intel") : QStringLiteral("-motorola");
}

ImageFileResult ReadOurs(Kind kind, const QString& path, std::vector<std::uint8_t>& image) {
    // Each call starts again from a blank image, so nothing from an earlier file is left over and
    // holes can compare equal to srec_cat's 0xFF fill.
    image.assign(FullImage, 0xFF);
    return kind == Kind::IntelHex ? ExeOpenFile_HEX_RoutAndRT(path, image)
                                  : ExeOpenFile_S19_RoutAndRT(path, image);
}

class SrecCatPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_srecCat = QStandardPaths::findExecutable(QStringLiteral("srec_cat"));
        if (m_srecCat.isEmpty())
            GTEST_SKIP() << "srec_cat (package srecord) is not on PATH";
        ASSERT_TRUE(m_dir.isValid());
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Runs srec_cat; true when it exits with success.
    bool srecCat(const QStringList& arguments, QString* messages = nullptr) {
        QProcess process;
        // The arguments go to the program as a list with no shell between, so paths need no
        // quoting. waitForFinished also returns false when the program could not start or is still
        // running after 120 seconds.
        process.start(m_srecCat, arguments);
        if (!process.waitForFinished(120000))
            return false;
        if (messages)
            *messages = QString::fromLocal8Bit(process.readAllStandardError());
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // srec_cat's reading of an object file as our 3 MB image (0xFF where it has no data), or
    // nullopt when srec_cat refuses the file.
    std::optional<std::vector<std::uint8_t>> srecCatImage(Kind kind, const QString& file) {
        const QString out = path(QStringLiteral("peer.bin"));
        // Takes away the output of the last call, so what is read below can only come from this
        // run.
        QFile::remove(out);
        // -fill covers addresses 0 up to but not including FullImage, so the binary is 0x300000
        // bytes long even when the file holds a few blocks. Data above that makes it longer, and a
        // whole-vector comparison with our image then fails.
        if (!srecCat({file, FormatOption(kind), "-fill", "0xFF", "0", QString::number(FullImage),
                      "-o", out, "-binary"}))
            return std::nullopt;
        const QByteArray bytes = ReadFile(out);
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }

    // Writes image (holes of 0xFF) in the given format through srec_cat.
    bool writeWithSrecCat(const std::vector<std::uint8_t>& image, const Format& format,
                          int blockSize, std::optional<std::uint32_t> start, const QString& out) {
        const QString bin = path(QStringLiteral("source.bin"));
        if (!WriteFile(bin, QByteArray(reinterpret_cast<const char*>(image.data()),
                                       static_cast<qsizetype>(format.space))))
            return false;
        // -unfill turns runs of at least 8 bytes of 0xFF into holes; shorter runs stay as data.
        // Both read back as 0xFF, so nothing is lost. As an input filter it has to stand before
        // -o.
        QStringList arguments = {bin,
                                 "-binary",
                                 "-unfill",
                                 "0xFF",
                                 "8",
                                 "-o",
                                 out,
                                 FormatOption(format.kind),
                                 QStringLiteral("-address-length=%1").arg(format.addressLength),
                                 QStringLiteral("-Output_Block_Size=%1").arg(blockSize)};
        if (start)
            arguments << QStringLiteral("-execution-start-address=%1").arg(*start);
        QString messages;
        const bool ok = srecCat(arguments, &messages);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and this method
        // returns a bool; callers wrap the call in ASSERT_TRUE.
        EXPECT_TRUE(ok) << messages.toStdString();
        return ok;
    }

    QString m_srecCat;
    QTemporaryDir m_dir;
};

// An image of 0xFF with a few random blocks of random bytes inside space.
std::vector<std::uint8_t> RandomImage(std::mt19937& random, std::uint32_t space) {
    std::vector<std::uint8_t> image(FullImage, 0xFF);
    const int blocks = std::uniform_int_distribution<int>(1, 8)(random);
    // Each block gets a slot of its own, so blocks cannot overlap. With space 0x10000 and 8 blocks
    // a slot is 8192 bytes; a block of 5000 bytes in the last slot starts at 57344 + 3192 at the
    // latest and ends exactly at 65536.
    const std::uint32_t slot = space / static_cast<std::uint32_t>(blocks);
    for (int b = 0; b < blocks; ++b) {
        const std::uint32_t length = std::uniform_int_distribution<std::uint32_t>(
            1, std::min<std::uint32_t>(slot, 5000))(random);
        const std::uint32_t at =
            slot * static_cast<std::uint32_t>(b) +
            std::uniform_int_distribution<std::uint32_t>(0, slot - length)(random);
        for (std::uint32_t i = 0; i < length; ++i)
            image[at + i] = static_cast<std::uint8_t>(random());
    }
    // The very last byte the format reaches, now and then.
    if (random() % 2)
        image[space - 1] = 0x5A;
    return image;
}

TEST_F(SrecCatPeerTest, RandomImagesLoadAsSrecCatLoadsThem) {
    std::mt19937 random(20240611);
    const int blockSizes[] = {1, 16, 32, 64, 128};
    for (const Format& format : Formats) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::string(format.name) + ", round " + std::to_string(round));
            const std::vector<std::uint8_t> image = RandomImage(random, format.space);
            const int blockSize = blockSizes[random() % std::size(blockSizes)];
            // Rounds 1 and 3 add a start address, rounds 0 and 2 do not. It carries no image data,
            // so the same comparisons hold, and it stays below format.space to fit the address
            // width.
            std::optional<std::uint32_t> start;
            if (round % 2)
                start = static_cast<std::uint32_t>(random() % format.space);
            const QString file = path(QStringLiteral("round.obj"));
            ASSERT_TRUE(writeWithSrecCat(image, format, blockSize, start, file));

            std::vector<std::uint8_t> ours;
            const ImageFileResult result = ReadOurs(format.kind, file, ours);
            ASSERT_TRUE(result.ok()) << result.message().toStdString();
            const std::optional<std::vector<std::uint8_t>> peer = srecCatImage(format.kind, file);
            ASSERT_TRUE(peer.has_value());
            ASSERT_EQ(peer->size(), FullImage);
            // The first check sets reader against reader, the second sets ours against the image
            // the file was made from, so an error shared by both readers would still show.
            EXPECT_TRUE(ours == *peer);
            EXPECT_TRUE(ours == image);
        }
    }
}

TEST_F(SrecCatPeerTest, AFullDenseImageWithTwentyFourBitRecordCount) {
    // 196,608 records of 16 bytes: the S-record count no longer fits S5 and comes as S6.
    std::mt19937 random(7);
    std::vector<std::uint8_t> image(FullImage);
    for (auto& b : image)
        b = static_cast<std::uint8_t>(random());
    for (const Format& format : {Formats[2], Formats[4]}) {
        SCOPED_TRACE(format.name);
        const QString file = path(QStringLiteral("dense.obj"));
        ASSERT_TRUE(writeWithSrecCat(image, format, 16, std::nullopt, file));
        std::vector<std::uint8_t> ours;
        const ImageFileResult result = ReadOurs(format.kind, file, ours);
        ASSERT_TRUE(result.ok()) << result.message().toStdString();
        EXPECT_EQ(result.startAddress, 0u);
        // The end address is inclusive, hence 0x2FFFFF. A lone 0xFF at either end would still be
        // written, as -unfill leaves runs under 8 bytes.
        EXPECT_EQ(result.endAddress, FullImage - 1);
        EXPECT_TRUE(ours == image);
        if (format.kind == Kind::SRecord) {
            EXPECT_TRUE(ReadFile(file).contains("\nS6"));
        }
    }
}

TEST_F(SrecCatPeerTest, FilesSrecCatRefusesAreRefused) {
    std::mt19937 random(99);
    for (const Format& format : {Formats[2], Formats[1], Formats[3], Formats[5]}) {
        SCOPED_TRACE(format.name);
        const std::vector<std::uint8_t> image = RandomImage(random, format.space);
        const QString good = path(QStringLiteral("good.obj"));
        ASSERT_TRUE(writeWithSrecCat(image, format, 32, 0x100, good));
        const QByteArray text = ReadFile(good);
        const QList<QByteArray> lines = text.split('\n');

        // Deliberate faults first: each one srec_cat must refuse, so ours must too.
        int dataLine = 0;
        // Finds the first data record. In Intel HEX the type follows the colon, two count digits
        // and four address digits, hence position 7; in an S-record it is the second character,
        // and S1, S2 and S3 carry data, so an S0 header is passed over.
        while (dataLine < lines.size() &&
               !(format.kind == Kind::IntelHex ? lines[dataLine].mid(7, 2) == "00"
                                               : QByteArray("123").contains(lines[dataLine][1])))
            ++dataLine;
        ASSERT_LT(dataLine, lines.size());
        std::vector<std::pair<std::string, QByteArray>> mutants;
        auto withLine = [&](int index, const QByteArray& replacement) {
            QList<QByteArray> copy = lines;
            copy[index] = replacement;
            return copy.join('\n');
        };
        QByteArray badSum = lines[dataLine];
        // Changes the last checksum digit to a different one: 0 becomes 1, anything else becomes
        // 0, so 3C turns into 30.
        badSum[badSum.size() - 1] = badSum.endsWith('0') ? '1' : '0';
        mutants.push_back({"checksum", withLine(dataLine, badSum)});
        QByteArray badDigit = lines[dataLine];
        // The last two characters are the checksum, so this hits the low digit of the last data
        // byte.
        badDigit[badDigit.size() - 3] = 'G';
        mutants.push_back({"not a digit", withLine(dataLine, badDigit)});
        // Dropping three digits leaves an odd number of them, and fewer bytes than the count field
        // promises.
        mutants.push_back({"short record", withLine(dataLine, lines[dataLine].chopped(3))});
        // Only the type is wrong, since both helpers work out a fitting checksum: :0100000601F8
        // has byte sum 8 and 0x100 - 8 = 0xF8; S4030000FC has byte sum 3, whose complement is FC.
        // trimmed() drops the line end that join puts back.
        mutants.push_back(
            {"unknown record type",
             withLine(dataLine, format.kind == Kind::IntelHex ? IntelRecord(0x06, 0, {1}).trimmed()
                                                              : SRecord(4, 0, 2, {}).trimmed())});
        // Then single random changes anywhere in the file.
        for (int i = 0; i < 40; ++i) {
            QByteArray mutant = text;
            const auto at = static_cast<qsizetype>(random() % static_cast<unsigned>(text.size()));
            // The literal holds 22 characters, so the index covers them all and leaves out the
            // terminating zero. A line feed among them can split a record in two.
            const char replacement = "0123456789ABCDEFGS:\n x"[random() % 22];
            if (mutant[at] == replacement)
                continue;
            mutant[at] = replacement;
            mutants.push_back({"random change at " + std::to_string(at), mutant});
        }

        int refusedByPeer = 0;
        for (const auto& [name, contents] : mutants) {
            SCOPED_TRACE(name);
            const QString file = path(QStringLiteral("mutant.obj"));
            ASSERT_TRUE(WriteFile(file, contents));
            const std::optional<std::vector<std::uint8_t>> peer = srecCatImage(format.kind, file);
            std::vector<std::uint8_t> ours;
            const ImageFileResult result = ReadOurs(format.kind, file, ours);
            // The rule is one-way: what srec_cat refuses we must refuse, but we may refuse a file
            // that it reads.
            if (!peer) {
                ++refusedByPeer;
                EXPECT_FALSE(result.ok());
            } else if (result.ok()) {
                // Both read the file: then they must read the same bytes.
                EXPECT_TRUE(ours == *peer);
            }
        }
        // The four deliberate faults alone reach this number; without it a peer that accepted
        // everything would leave the refusal check untried.
        EXPECT_GE(refusedByPeer, 4);
    }
}

TEST_F(SrecCatPeerTest, RealToolchainOutputLoadsAsSrecCatLoadsIt) {
    // GNU objcopy's Intel HEX, with CR LF line ends and a start-address record
    // (data/make_objcopy_hex.sh wrote it).
    const QString file = QStringLiteral(CORVEX_IMAGE_TEST_DATA "/objcopy-7e00.hex");
    ASSERT_TRUE(QFile::exists(file)) << file.toStdString();
    std::vector<std::uint8_t> ours;
    const ImageFileResult result = ReadOurs(Kind::IntelHex, file, ours);
    ASSERT_TRUE(result.ok()) << result.message().toStdString();
    EXPECT_EQ(result.startAddress, 0x7E00u);
    // Inclusive end: 0x7FFF - 0x7E00 + 1 = 0x200, a span of 512 bytes.
    EXPECT_EQ(result.endAddress, 0x7FFFu);
    const std::optional<std::vector<std::uint8_t>> peer = srecCatImage(Kind::IntelHex, file);
    ASSERT_TRUE(peer.has_value());
    EXPECT_TRUE(ours == *peer);
}

} // namespace
