// The job file format on its own: the canonical form and the digest over it, password hashes,
// the image ranges, writing and reading back, and every way a file is refused.
#include "JobFile.h"
#include "CanonicalJson.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <sys/stat.h>

using namespace corvex;

namespace {

// Text that does not parse gives an empty object and no error, so use it only on text known to be
// good.
QJsonObject Parse(const QByteArray& text) {
    return QJsonDocument::fromJson(text).object();
}

// Seals a document the way the format describes: SHA-256 over the canonical form of every
// member but "digest" (and from version 3 on "signatures"). Used to build files that are sealed
// but hold something wrong.
QByteArray Reseal(QJsonObject document) {
    // Works on a copy, because the members taken out for the digest must still be in the document
    // returned.
    QJsonObject content = document;
    content.remove(QStringLiteral("digest"));
    // Before version 3 "signatures" is an ordinary unknown member and stays under the digest. A
    // version 2 file that holds it is therefore sealed correctly and gets refused for the member
    // itself.
    if (content.value(QStringLiteral("version")).toInt() >= 3)
        content.remove(QStringLiteral("signatures"));
    // value() throws if the content has no canonical form, for example with a fraction in it, so
    // such a document cannot be sealed here.
    const QByteArray canonical = CanonicalJson(content).value();
    // insert() replaces a digest that is already there, so a changed job can be sealed again
    // directly.
    document.insert(QStringLiteral("digest"),
                    QString::fromLatin1(
                        QCryptographicHash::hash(canonical, QCryptographicHash::Sha256).toHex()));
    return QJsonDocument(document).toJson();
}

// Starts from the program's own list of names, so a setting added there is filled in here without
// a change to the tests.
QMap<QString, QString> DefaultSettings() {
    QMap<QString, QString> s;
    // The chip password is left out because a job carries it as a hash of its own and never as a
    // setting in clear.
    for (const QString& name : JobSettingNames())
        if (name != ChipPasswordSetting())
            s.insert(name, QStringLiteral("0"));
    s[QStringLiteral("ComBoxProt")] = QStringLiteral("BL Protection");
    // A number in hexadecimal text, so that the sample still opens when a test switches serial
    // numbers on, until it puts something else here.
    s[QStringLiteral("SNEdit")] = QStringLiteral("0x00001234");
    return s;
}

// Gives each optional part a value and puts quotes, a line break and Chinese characters into the
// texts, so that a member lost or badly escaped on the way shows up. Several refusal cases search
// for the literal values, so change both together.
Job SampleJob() {
    Job job;
    job.name = QStringLiteral("Widget \"A\" rev 3");
    job.description = QStringLiteral("Line 2\nprotected, 中文");
    // 3600 seconds east of UTC, so that the offset itself has to survive and not just the moment.
    job.savedAt = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), QTimeZone(3600));
    job.savedBy = QStringLiteral("engineer");
    job.sourceFile = QStringLiteral("firmware.hex");
    job.mainCrc = 0x1234;
    job.mainSum = 0xABCD;
    // The first range covers 0x0000 to 0x0063, the second 0x8000 to 0x8002. The second needs its
    // length given, because its data starts with a zero byte that would end the text at once.
    job.mainRanges = {{0x0000, QByteArray(100, '\x11')}, {0x8000, QByteArray("\x00\x01\x02", 3)}};
    job.eepRanges = {{0x10, QByteArray(40, '\x22')}};
    job.binOffset = 0x1000;
    job.settings = DefaultSettings();
    // Filler bytes of the right sizes, not the hash of a real password: these tests compare hashes
    // and never match them. One iteration here and two in the lock tell the two apart.
    job.chipPassword = PasswordHash{1, QByteArray(16, 's'), QByteArray(32, 'h')};
    job.lock = PasswordHash{2, QByteArray(16, 't'), QByteArray(32, 'k')};
    job.confirmDigest = true;
    return job;
}

} // namespace

// The canonical form written out by hand (and checked with Python's json.dumps(sort_keys=True,
// separators=(",", ":"), ensure_ascii=False)): members sorted, no blanks, short escapes, other
// control characters as \u00xx, everything else as UTF-8.
TEST(CanonicalJsonTest, SortedCompactEscapedUtf8) {
    // In a raw string the escapes reach the JSON parser as they stand, so it is the parser that
    // turns them into characters.
    const QByteArray text = R"({ "é": 3, "b": [1, -2, true, null,
        "x\"\\\n\t\u0001\u007f é 中 \ud83d\ude00 /"], "a": {"z": 0, "A": "q"} })";
    const QJsonDocument document = QJsonDocument::fromJson(text);
    ASSERT_TRUE(document.isObject());
    // "é" comes after "b" because its UTF-8 form starts with 0xC3. The character 0x7F is written
    // as it is, while 0x01 keeps its escape, and the slash is not escaped.
    const QByteArray expected = "{\"a\":{\"A\":\"q\",\"z\":0},\"b\":[1,-2,true,null,"
                                "\"x\\\"\\\\\\n\\t\\u0001\x7f \xc3\xa9 \xe4\xb8\xad "
                                "\xf0\x9f\x98\x80 /\"],\"\xc3\xa9\":3}";
    EXPECT_EQ(CanonicalJson(document.object()), std::optional<QByteArray>(expected));
    // Hashes the text written out above and not the function's result, so it pins the expected
    // bytes themselves against an accidental edit.
    EXPECT_EQ(QCryptographicHash::hash(expected, QCryptographicHash::Sha256).toHex(),
              "480d79eae208c48907ee80ead6c8e4abc1261593e5561d8ab557612ebbc3d3e4");
}

// 9007199254740991 is 2^53 - 1. From 2^53 on, neighbouring whole numbers share a double (2^53 + 1
// reads as 2^53), so two different texts could end up with the same digest.
TEST(CanonicalJsonTest, OnlyWholeNumbersWithinDoublePrecision) {
    EXPECT_EQ(CanonicalJson(QJsonValue(9007199254740991.0)), QByteArray("9007199254740991"));
    EXPECT_EQ(CanonicalJson(QJsonValue(-42)), QByteArray("-42"));
    EXPECT_EQ(CanonicalJson(QJsonValue(1.5)), std::nullopt);
    EXPECT_EQ(CanonicalJson(QJsonValue(9007199254740992.0)), std::nullopt);
    // One bad number makes the whole value fail, however deep it sits; there is no partial result.
    EXPECT_EQ(CanonicalJson(QJsonArray{1, QJsonObject{{"x", 1e300}}}), std::nullopt);
}

// What the canonical form would hide, named by its place; every text here is one QJsonDocument
// reads without complaint.
TEST(CanonicalJsonTest, AmbiguousTextsAreNamedByTheirPlace) {
    const struct {
        QByteArray text;
        // Empty when the text says just one thing; otherwise the exact message, with the path to
        // the place.
        std::optional<QString> problem;
    } cases[] = {
        {R"({"a": 9007199254740991, "b": [-9007199254740991, 0, -1], "c": "\ud83d\ude00 \u00e9"})",
         std::nullopt},
        {"\xEF\xBB\xBF{\"a\": 1}", std::nullopt},
        {R"({"a": [{"b": 1}, {"b": 2}], "b": {"b": 3}})", std::nullopt},
        {R"({"a": 1, "b": {"c": [1, {"d": 1.0}]}})",
         R"("b.c[1].d" is written 1.0, which is not a whole number in plain decimal digits)"},
        {R"({"a": 1e0})",
         R"("a" is written 1e0, which is not a whole number in plain decimal digits)"},
        {R"({"a": -0})",
         R"("a" is written -0, which is not a whole number in plain decimal digits)"},
        {R"({"a": .5})",
         R"("a" is written .5, which is not a whole number in plain decimal digits)"},
        {R"({"a": [9007199254740992]})",
         R"("a[0]" is 9007199254740992, beyond the whole numbers from -9007199254740991 to 9007199254740991)"},
        {R"({"a": {"b": 1, "\u0062": 2}})", R"("a.b" appears twice)"},
        {R"({"a": "x\ud83d"})", R"("a" holds \ud83d, half of a surrogate pair)"},
        {R"({"a": ["\ude00x"]})", R"("a[0]" holds \ude00, half of a surrogate pair)"},
        {R"({"a": "\ude00\ud83d"})", R"("a" holds \ude00, half of a surrogate pair)"},
        {R"({"\ud800": 1})", R"(a member name holds \ud800, half of a surrogate pair)"},
        {R"({"a": {"x\udbff": 1}})",
         R"(a member name in "a" holds \udbff, half of a surrogate pair)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        QJsonParseError error;
        // Only the error matters here. It proves that the ordinary parser accepts the text, so the
        // extra check is what finds the trouble.
        QJsonDocument::fromJson(c.text, &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError);
        EXPECT_EQ(AmbiguousJson(c.text), c.problem);
    }
    // Half a pair has no UTF-8 form: no canonical bytes either.
    EXPECT_EQ(CanonicalJson(QJsonValue(QString(QChar(0xD800)))), std::nullopt);
    // Member names go the same way as values: half a pair in either leaves nothing to hash.
    EXPECT_EQ(CanonicalJson(QJsonObject{{QString(QChar(0xDC00)), 1}}), std::nullopt);
}

// PBKDF2-HMAC-SHA256 test vectors (RFC 7914, section 11), first 32 bytes.
TEST(PasswordHashTest, MatchesTheReferenceVectorsOnly) {
    // One SHA-256 block is 32 bytes, so the first 32 bytes of the longer published result are the
    // same as a 32-byte result.
    const PasswordHash rfc1{1, "salt",
                            QByteArray::fromHex("55ac046e56e3089fec1691c22544b605f94185216dde0465e6"
                                                "8b9d57c20dacbc")};
    EXPECT_TRUE(rfc1.Matches(QStringLiteral("passwd")));
    // One letter in the other case, and then no password at all: neither may match.
    EXPECT_FALSE(rfc1.Matches(QStringLiteral("passwD")));
    EXPECT_FALSE(rfc1.Matches(QString()));
    // The many iterations show that the stored count is really used; with a single one, a count
    // that was ignored would pass unnoticed.
    const PasswordHash rfc2{80000, "NaCl",
                            QByteArray::fromHex("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414ae"
                                                "ff08876b34ab56")};
    EXPECT_TRUE(rfc2.Matches(QStringLiteral("Password")));
}

TEST(PasswordHashTest, FreshSaltEveryTimeAndNeverThePassword) {
    // The "ä" makes the encoding matter: the password is hashed as bytes, and the variant with a
    // plain "a" has to fail below.
    const QString password = QStringLiteral("s3cret-Pässword");
    // A low count keeps the test quick. The default is only checked once, at the end.
    const PasswordHash a = PasswordHash::Make(password, 1000);
    const PasswordHash b = PasswordHash::Make(password, 1000);
    EXPECT_EQ(a.salt.size(), PasswordHash::SaltBytes);
    // The same password twice must give different salts and so different hashes, or equal
    // passwords could be recognised from the files.
    EXPECT_NE(a.salt, b.salt);
    EXPECT_NE(a.hash, b.hash);
    EXPECT_FALSE(a.hash.contains(password.toUtf8()));
    EXPECT_TRUE(a.Matches(password));
    EXPECT_TRUE(b.Matches(password));
    EXPECT_FALSE(a.Matches(QStringLiteral("s3cret-Password")));
    EXPECT_EQ(PasswordHash::Make(password).iterations, PasswordHash::DefaultIterations);
}

TEST(ImageRangesTest, RunsOfDataWithShortGapsMerged) {
    std::vector<std::uint8_t> image(4096, 0xFF);
    // A blank image has no ranges at all, rather than one empty range.
    EXPECT_TRUE(DataRanges(image).empty());
    image[0] = 0x00;
    image[10] = 0x01;                                    // 9 blank bytes between: merged
    const std::size_t farStart = 10 + 1 + RangeMergeGap; // exactly RangeMergeGap blanks: split
    image[farStart] = 0x02;
    image[farStart + RangeMergeGap] = 0x03; // RangeMergeGap - 1 blanks: merged
    // No blank follows this byte, so its range has to be closed by the end of the image.
    image[4095] = 0x04;                     // the very last byte
    const std::vector<ImageRange> ranges = DataRanges(image);
    // An assertion, because the lines below index all three ranges.
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].start, 0u);
    // end() is the address of the last byte, itself included: bytes 0 to 10 are eleven bytes.
    EXPECT_EQ(ranges[0].end(), 10u);
    // The blanks inside a merged range are stored as 0xFF like any data, so the range stays
    // contiguous.
    EXPECT_EQ(ranges[0].bytes[5], '\xFF');
    EXPECT_EQ(ranges[1].start, farStart);
    EXPECT_EQ(ranges[1].end(), farStart + RangeMergeGap);
    EXPECT_EQ(ranges[2].start, 4095u);
    EXPECT_EQ(ranges[2].bytes, QByteArray("\x04", 1));
}

TEST(ImageRangesTest, PlacingTheRangesRebuildsASparseImage) {
    // A fixed seed, so the same blocks come up in each run.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> image(0x300000, 0xFF);
    for (int block = 0; block < 40; ++block) {
        // Leaves room for the longest block: the start is at most size - 601 and the length at
        // most 599, so no write passes the end.
        const std::size_t at = rng() % (image.size() - 600);
        // Blocks may overlap, be empty or contain 0xFF by chance. That is fine, because only the
        // final image is compared.
        const std::size_t length = rng() % 600;
        for (std::size_t i = 0; i < length; ++i)
            image[at + i] = static_cast<std::uint8_t>(rng());
    }
    std::vector<std::uint8_t> rebuilt(image.size(), 0xFF);
    // Starts from a blank image, so the test holds only if everything outside the ranges was 0xFF
    // in the original.
    PlaceRanges(rebuilt, DataRanges(image));
    EXPECT_TRUE(rebuilt == image);
}

TEST(JobFileTest, WrittenJobReadsBackWithTheSameDigest) {
    const Job job = SampleJob();
    const SerializedJob written = SerializeJob(job);
    // SHA-256 gives 32 bytes, written as 64 hexadecimal digits.
    EXPECT_EQ(written.digest.size(), 64);
    // Human-readable: indented, one member per line.
    EXPECT_TRUE(written.text.contains("\n    \"format\": \"corvex-job\""));
    EXPECT_TRUE(written.text.contains("\"version\": 1"));

    const JobReadResult read = ParseJob(written.text);
    // The argument is the file name to put into the message; there is no file here, so any text
    // will do.
    ASSERT_TRUE(read.ok()) << read.message("x").toStdString();
    EXPECT_EQ(read.digest, written.digest);
    const Job& back = read.job;
    EXPECT_EQ(back.name, job.name);
    EXPECT_EQ(back.description, job.description);
    EXPECT_EQ(back.savedAt, job.savedAt);
    // Compared on its own, because two QDateTime values are equal when they mean the same moment,
    // whatever their offsets.
    EXPECT_EQ(back.savedAt.offsetFromUtc(), 3600);
    EXPECT_EQ(back.savedBy, job.savedBy);
    EXPECT_EQ(back.sourceFile, job.sourceFile);
    EXPECT_EQ(back.mainCrc, job.mainCrc);
    EXPECT_EQ(back.mainSum, job.mainSum);
    EXPECT_EQ(back.mainRanges, job.mainRanges);
    EXPECT_EQ(back.eepRanges, job.eepRanges);
    EXPECT_EQ(back.binOffset, job.binOffset);
    EXPECT_EQ(back.settings, job.settings);
    EXPECT_EQ(back.chipPassword, job.chipPassword);
    EXPECT_EQ(back.lock, job.lock);
    EXPECT_TRUE(back.confirmDigest);

    // Whitespace is no part of the content: the same job written compactly still opens.
    const QByteArray compact = QJsonDocument(Parse(written.text)).toJson(QJsonDocument::Compact);
    const JobReadResult again = ParseJob(compact);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.digest, written.digest);

    // Without a BIN offset, chip password or lock, the members are left out or empty.
    Job plain = job;
    plain.binOffset.reset();
    plain.chipPassword.reset();
    plain.lock.reset();
    const JobReadResult plainBack = ParseJob(SerializeJob(plain).text);
    ASSERT_TRUE(plainBack.ok());
    EXPECT_FALSE(plainBack.job.binOffset || plainBack.job.chipPassword || plainBack.job.lock);
    // The password setting is kept as an empty text and not dropped, so the list of settings has
    // the same names in every job.
    EXPECT_EQ(Parse(SerializeJob(plain).text)["settings"].toObject()["EditPSW"], QJsonValue(""));
}

// A job another tool wrote by the recipe of docs/job-format.md (Python's json module, indented,
// every character as itself), with the 100,000 iterations older programs wrote: it opens with the
// digest it states, and both its passwords still match.
TEST(JobFileTest, AJobSealedByTheDocumentedRecipeOpensWithItsDigest) {
    // The test run must set this variable. Without it the path starts at "/tests" and the read
    // fails.
    const QString path = qEnvironmentVariable("CORVEX_SOURCE_DIR") +
                         QStringLiteral("/tests/jobs/data/line3-v1.cvxjob");
    const JobReadResult read = ReadJobFile(path);
    ASSERT_TRUE(read.ok()) << read.message(path).toStdString();
    // Written out here, so the data file and this line can only be changed together.
    EXPECT_EQ(read.digest, "334fa142ace48453a3ffd3a1fe38030d0765f2f2b58dbebf1e29867d25969610");
    // Both optionals are dereferenced below, so the test has to stop here if either is empty.
    ASSERT_TRUE(read.job.lock && read.job.chipPassword);
    EXPECT_EQ(read.job.lock->iterations, 100'000);
    EXPECT_TRUE(read.job.lock->Matches(QStringLiteral("open-sesame")));
    EXPECT_TRUE(read.job.chipPassword->Matches(QStringLiteral("Pa55-word!")));
    // Quotes, a backslash, a line break and a character outside the 16-bit range, all of which the
    // other tool escaped in its own way.
    EXPECT_EQ(read.job.description,
              QStringLiteral("Rev C boards, first batch\n中文 \"quoted\" \\ é \U0001F600"));
}

// Only what a chip command reads must be a number: with serial numbers off "S/N Initial" is never
// read, and Save Job takes such a state, so it opens as well.
TEST(JobFileTest, ATextTheCaptureNeverReadsMayHoldAnything) {
    Job job = SampleJob();
    // With serial numbers off, the text below is never turned into a number.
    job.settings[QStringLiteral("CheckBoxSN")] = QStringLiteral("0");
    job.settings[QStringLiteral("SNEdit")] = QStringLiteral("garbage");
    EXPECT_TRUE(ParseJob(SerializeJob(job).text).ok());
    // The same text with the switch on. SerializeJob() seals it with a correct digest, so the
    // fault is Damaged and not Changed.
    job.settings[QStringLiteral("CheckBoxSN")] = QStringLiteral("1");
    EXPECT_EQ(ParseJob(SerializeJob(job).text).fault, JobFault::Damaged);
}

// A job that names its serial-number pool is version 2 (a program that knows only version 1
// refuses it as newer rather than program chips with one number); one without stays version 1.
TEST(JobFileTest, ASerialAllocationMakesTheJobVersionTwo) {
    Job job = SampleJob();
    // The first text says how numbers are allocated, "station" or "line"; the second names the
    // pool.
    job.serials = JobSerials{QStringLiteral("line"), QStringLiteral("mac-line-3")};
    const SerializedJob written = SerializeJob(job);
    EXPECT_EQ(Parse(written.text)["version"].toInt(), 2);
    const JobReadResult read = ParseJob(written.text);
    ASSERT_TRUE(read.ok()) << read.message("x").toStdString();
    EXPECT_EQ(read.version, 2);
    EXPECT_EQ(read.job.serials, job.serials);
    EXPECT_EQ(read.digest, written.digest);
    // The same job without an allocation stays at 1, so programs that know only version 1 can
    // still open it.
    EXPECT_EQ(Parse(SerializeJob(SampleJob()).text)["version"].toInt(), 1);
}

namespace {

// One way to spoil a job. Each entry gets the text of a job that opens and returns the one to be
// refused.
struct RefusalCase {
    const char* what;
    // A function rather than a finished text, so the table need not hold a copy of the sample job.
    std::function<QByteArray(const QByteArray& good)> make;
    JobFault fault;
    // Only a part of the message, enough to tell this reason from others with the same fault.
    const char* messagePart;
};

// The document with the value at a path of member names and list indexes replaced (an undefined
// value removes the member; an index one past the end appends).
QJsonValue Replaced(const QJsonValue& at, QStringList path, const QJsonValue& value) {
    // The end of the path: the value takes the place of whatever stood here.
    if (path.isEmpty())
        return value;
    // path is a copy, so taking its head leaves the caller's list alone, and the rest goes down
    // one level. "image/ranges/1/end" passes the object, the member, the list item and then the
    // member "end".
    const QString head = path.takeFirst();
    if (at.isArray()) {
        QJsonArray list = at.toArray();
        // A list index that is not a number reads as 0, so a mistyped path changes the first item
        // without a complaint.
        const auto i = head.toInt();
        const QJsonValue inner = Replaced(i < list.size() ? list[i] : QJsonValue(), path, value);
        if (i < list.size())
            list[i] = inner;
        else
            list.append(inner);
        return list;
    }
    // Something that is not an object becomes an empty one, so members missing along the path are
    // created on the way.
    QJsonObject object = at.toObject();
    const QJsonValue inner = Replaced(object.value(head), path, value);
    // Undefined cannot be stored in an object, so it serves as the request to remove the member.
    if (inner.isUndefined())
        object.remove(head);
    else
        object[head] = inner;
    return object;
}

// Leaves the old digest in place. Unless the path is the digest itself, the result is a job edited
// after it was sealed.
QByteArray Changed(const QByteArray& good, const QString& path, const QJsonValue& value) {
    return QJsonDocument(Replaced(Parse(good), path.split(u'/'), value).toObject()).toJson();
}

// Changed, and sealed again with a digest that matches.
QByteArray Sealed(const QByteArray& good, const QString& path, const QJsonValue& value) {
    // With a matching digest the reader gets past the first check, so the case tests what comes
    // after it.
    return Reseal(Replaced(Parse(good), path.split(u'/'), value).toObject());
}

// text put in right after the first occurrence of after.
QByteArray Inserted(const QByteArray& good, const char* after, const char* text) {
    // Works on the text, because a QJsonObject cannot hold the same member twice. The text
    // searched for must occur: indexOf() gives -1 when it does not, and the insertion would land
    // in the wrong place.
    QByteArray bad = good;
    return bad.insert(bad.indexOf(after) + qstrlen(after), text);
}

// Sealed with the value sealed, then the value's text written as written: the digest matches
// what a reader makes of written.
QByteArray SealedAs(const QByteArray& good, const QString& path, const QString& sealed,
                    const char* written) {
    // The quotes are part of the search, so only a complete text is replaced and not the same
    // letters inside a longer one.
    const QByteArray quoted = '"' + sealed.toUtf8() + '"';
    return Sealed(good, path, sealed).replace(quoted, '"' + QByteArray(written) + '"');
}

// Checks nothing, so that ranges which contradict themselves can be built. Both addresses belong
// to the range.
QJsonObject Range(const char* start, const char* end, const QString& data) {
    return {{"start", start}, {"end", end}, {"data", QJsonArray{data}}};
}

// The default has the right form, 128 digits for 64 bytes, but no key made it. That is enough for
// cases about the form of the list.
QJsonObject Signature(const QString& key, const QString& signature = QString(128, u'5')) {
    return {{"key", key}, {"signature", signature}};
}

// The good job as the signed version, sealed, with these signatures.
QByteArray SignedWith(const QByteArray& good, const QJsonValue& signatures) {
    // The version has to be 3 before sealing, because Reseal() looks at it to decide whether the
    // signatures stay out of the digest.
    return Sealed(Changed(good, "version", 3), "signatures", signatures);
}

// Two groups with different aims. Cases that leave the old digest test that a change is noticed.
// Those marked "sealed" carry a matching digest, so the reader has to find the fault in the
// content. The text cases near the end hold what parsing would hide. Add a case to the group it
// belongs to, or it will stop at an earlier check and report another fault.
const RefusalCase RefusalCases[] = {
    {"one data byte changed",
     [](const QByteArray& good) {
         QByteArray bad = good;
         // Finds the opening quote of the first data line of 0x11 bytes, so the digit to change is
         // one further on.
         const qsizetype at = bad.indexOf("\"11111111");
         // 3 is still a hexadecimal digit, so the file stays well formed and only the digest can
         // tell.
         bad[at + 1] = '3';
         return bad;
     },
     JobFault::Changed, "does not match its digest"},
    {"name changed", [](QByteArray good) { return good.replace("rev 3", "rev 4"); },
     JobFault::Changed, "does not match its digest"},
    {"digest removed",
     [](const QByteArray& good) { return Changed(good, "digest", QJsonValue::Undefined); },
     JobFault::Changed, "digest is missing"},
    {"cut in half", [](const QByteArray& good) { return good.left(good.size() / 2); },
     JobFault::CutShort, "is cut short"},
    {"cut inside a text", [](const QByteArray& good) { return good.left(good.indexOf("rev 3")); },
     JobFault::CutShort, "is cut short"},
    {"last brace missing", [](const QByteArray& good) { return good.trimmed().chopped(1); },
     JobFault::CutShort, "is cut short"},
    {"empty", [](const QByteArray&) { return QByteArray(); }, JobFault::CutShort, "is empty"},
    {"an Intel HEX file",
     [](const QByteArray&) { return QByteArray(":10000000000102030405060708090A0B0C0D0E0F78\n"); },
     JobFault::NotJson, "not JSON text"},
    {"binary bytes",
     [](const QByteArray&) {
         // The literal is split because a hexadecimal escape takes all the hexadecimal digits that
         // follow, and the E would be read as part of it.
         return QByteArray("\x7f"
                           "ELF\x02\x01\x01",
                           7);
     },
     JobFault::NotJson, "not JSON text"},
    {"JSON list", [](const QByteArray&) { return QByteArray("[1, 2, 3]"); }, JobFault::NotAJob,
     "JSON, but not a job"},
    {"another format",
     [](const QByteArray& good) { return Changed(good, "format", "corvex-project"); },
     JobFault::NotAJob, "\"format\" is not \"corvex-job\""},
    {"version 4", [](const QByteArray& good) { return Changed(good, "version", 4); },
     JobFault::NewerVersion, "format version 4, newer than this program reads (up to 3)"},
    {"version 0", [](const QByteArray& good) { return Changed(good, "version", 0); },
     JobFault::NotAJob, "no valid format \"version\""},
    {"sealed, chip password in clear",
     [](const QByteArray& good) { return Sealed(good, "settings/EditPSW", "secret"); },
     JobFault::Damaged, "\"settings.EditPSW\" holds the chip password in clear"},
    {"sealed, a setting missing",
     [](const QByteArray& good) {
         // The undefined value removes the setting before the digest is made, so the gap itself is
         // what gets reported.
         return Sealed(good, "settings/SpinEditPwr", QJsonValue::Undefined);
     },
     JobFault::Damaged, "\"settings.SpinEditPwr\" is missing"},
    {"sealed, an unknown member", [](const QByteArray& good) { return Sealed(good, "extra", 1); },
     JobFault::Damaged, "\"job.extra\" is not part of a job"},
    {"sealed, a range past the image",
     [](const QByteArray& good) {
         // 80 digits are 40 bytes, and 0x7FF0 + 39 = 0x8017, so start, end and data agree. The
         // only thing wrong is that the range leaves the image.
         return Sealed(good, "eep/ranges/0", Range("0x00007FF0", "0x00008017", QString(80, u'2')));
     },
     JobFault::Damaged, "\"eep.ranges[0]\" lies beyond the image"},
    {"sealed, a range that does not end where it says",
     [](const QByteArray& good) { return Sealed(good, "image/ranges/1/end", "0x00008003"); },
     JobFault::Damaged, "\"image.ranges[1]\" does not end where its bytes end"},
    {"sealed, overlapping ranges",
     [](const QByteArray& good) {
         // Index 2 is one past the end of the list, so the range is appended. Its one byte at
         // 0x8001 lies inside the range 0x8000 to 0x8002 before it.
         return Sealed(good, "image/ranges/2", Range("0x00008001", "0x00008001", "AA"));
     },
     JobFault::Damaged, "\"image.ranges[2]\" overlaps"},
    {"sealed, a data line that is not hexadecimal",
     [](const QByteArray& good) { return Sealed(good, "eep/ranges/0/data", QJsonArray{"22 22"}); },
     JobFault::Damaged, "is not a line of hexadecimal byte values"},
    {"sealed, an unlock hash asking for endless work",
     [](const QByteArray& good) { return Sealed(good, "operator/lock/iterations", 2'000'000'000); },
     JobFault::Damaged, "\"operator.lock.iterations\" is not a number from 1 to 10000000"},
    // A serial-number allocation came with version 2: a version 1 file cannot hold one.
    {"sealed, an allocation in a version 1 file",
     [](const QByteArray& good) {
         // These values would do in version 2, so the refusal comes from the version alone.
         return Sealed(good, "serials", QJsonObject{{"allocation", "line"}, {"pool", "a"}});
     },
     JobFault::Damaged, "\"job.serials\" is not part of a job"},
    {"sealed, an allocation that is none",
     [](const QByteArray& good) {
         // The version goes up first, so that the member is allowed and its value is what gets
         // judged.
         return Sealed(Changed(good, "version", 2), "serials",
                       QJsonObject{{"allocation", "off"}, {"pool", "a"}});
     },
     JobFault::Damaged, "\"serials.allocation\" is not \"station\" or \"line\""},
    // Signatures came with version 3: an older file cannot hold them, a signed one must.
    {"sealed, signatures in a version 2 file",
     [](const QByteArray& good) {
         return Sealed(Changed(good, "version", 2), "signatures",
                       QJsonArray{Signature("0123456789abcdef")});
     },
     JobFault::Damaged, "\"job.signatures\" is not part of a job"},
    {"sealed, a signed version without signatures",
     [](const QByteArray& good) { return Sealed(good, "version", 3); }, JobFault::Damaged,
     "\"job.signatures\" is missing"},
    {"sealed, no signature in the list",
     [](const QByteArray& good) { return SignedWith(good, QJsonArray{}); }, JobFault::Damaged,
     "\"signatures\" holds no signature"},
    {"sealed, a key id of upper-case digits",
     [](const QByteArray& good) {
         return SignedWith(good, QJsonArray{Signature("0123456789ABCDEF")});
     },
     JobFault::Damaged, "\"signatures[0].key\" is not a key id (16 lower-case hexadecimal"},
    {"sealed, a signature one byte short",
     [](const QByteArray& good) {
         // 126 digits are 63 bytes, and all of them are valid hexadecimal, so only the length is
         // wrong.
         return SignedWith(good, QJsonArray{Signature("0123456789abcdef", QString(126, u'5'))});
     },
     JobFault::Damaged, "\"signatures[0].signature\" is not 64 hexadecimal byte values"},
    {"sealed, one key twice",
     [](const QByteArray& good) {
         // The two signatures differ, so it is the repeated key and not a repeated entry that is
         // refused.
         return SignedWith(good, QJsonArray{Signature("0123456789abcdef"),
                                            Signature("0123456789abcdef", QString(128, u'6'))});
     },
     JobFault::Damaged, "\"signatures[1].key\" signed the job already"},
    {"a fraction under a well-formed digest",
     [](const QByteArray& good) {
         // Reseal() cannot hash a fraction, so a digest of the right form is put in by hand. The
         // reader must name the number rather than report that the digest does not match.
         return Changed(Changed(good, "operator/lock/iterations", 2.5), "digest",
                        QString(64, u'0'));
     },
     JobFault::Damaged, "not a whole number"},
    // What the digest would not cover: one text, one digest.
    {"a member named twice, the first value outside the digest",
     [](const QByteArray& good) { return Inserted(good, "{", "\"name\": \"Another job\","); },
     JobFault::Damaged, "\"name\" appears twice"},
    {"a setting named twice, once escaped",
     [](const QByteArray& good) {
         return Inserted(good, "\"settings\": {", "\"\\u0053NEdit\": \"0x00000001\",");
     },
     JobFault::Damaged, "\"settings.SNEdit\" appears twice"},
    {"half a surrogate pair in a text",
     [](const QByteArray& good) { return SealedAs(good, "description", "A?B", "A\\ud800B"); },
     JobFault::Damaged, "\"description\" holds \\ud800, half of a surrogate pair"},
    {"the other half alone",
     [](const QByteArray& good) { return SealedAs(good, "description", "A?B", "A\\udc00B"); },
     JobFault::Damaged, "\"description\" holds \\udc00, half of a surrogate pair"},
    {"the two halves the wrong way round",
     [](const QByteArray& good) { return SealedAs(good, "saved/by", "A??B", "A\\udc00\\ud800B"); },
     JobFault::Damaged, "\"saved.by\" holds \\udc00, half of a surrogate pair"},
    {"half a surrogate pair in a member name",
     [](const QByteArray& good) {
         // Sealed with a "?" in the member name first; then the escape takes its place in the
         // text, as SealedAs() does for values.
         return Sealed(good, "operator/x?", 1).replace("\"x?\"", "\"x\\udbff\"");
     },
     JobFault::Damaged, "a member name in \"operator\" holds \\udbff, half of a surrogate pair"},
    {"the version written 1.0",
     [](QByteArray good) { return good.replace("\"version\": 1", "\"version\": 1.0"); },
     JobFault::Damaged, "\"version\" is written 1.0, which is not a whole number"},
    {"the version written 1e0",
     [](QByteArray good) { return good.replace("\"version\": 1", "\"version\": 1e0"); },
     JobFault::Damaged, "\"version\" is written 1e0, which is not a whole number"},
    {"iterations written 2.000",
     [](QByteArray good) { return good.replace("\"iterations\": 2,", "\"iterations\": 2.000,"); },
     JobFault::Damaged, "\"operator.lock.iterations\" is written 2.000"},
    // A locked job whose settings no chip command could take would program nothing.
    {"sealed, an S/N text that cannot be captured",
     [](const QByteArray& good) {
         // Serial numbers must be switched on, or the text would never be read and the job would
         // open. The second sealing covers both changes.
         return Sealed(Sealed(good, "settings/CheckBoxSN", "1"), "settings/SNEdit", "garbage");
     },
     JobFault::Damaged,
     "\"settings.SNEdit\" is not a number a chip command can take: 'garbage' is not a valid "
     "integer value"},
    {"sealed, a gain that cannot be captured",
     [](const QByteArray& good) { return Sealed(good, "settings/GainEdit", "0xZ"); },
     JobFault::Damaged, "\"settings.GainEdit\" is not a number a chip command can take"},
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Makes a separate test of each table entry, so one failing case does not hide those after it.
INSTANTIATE_TEST_SUITE_P(Table, RefusalTest, ::testing::ValuesIn(RefusalCases));

} // namespace

TEST_P(RefusalTest, RefusedWithItsOwnReason) {
    const RefusalCase& c = GetParam();
    SCOPED_TRACE(c.what);
    const QByteArray good = SerializeJob(SampleJob()).text;
    // Shows that the untouched job opens, so the refusal below is due to the change alone.
    ASSERT_TRUE(ParseJob(good).ok());
    const JobReadResult read = ParseJob(c.make(good));
    EXPECT_EQ(read.fault, c.fault);
    const QString message = read.message(QStringLiteral("/jobs/w.cvxjob"));
    // The message has to name the file, in quotes, so that an operator knows which one was
    // refused.
    EXPECT_TRUE(message.contains(QStringLiteral("\"/jobs/w.cvxjob\""))) << message.toStdString();
    EXPECT_TRUE(message.contains(QString::fromUtf8(c.messagePart))) << message.toStdString();
}

// Each kind of fault reads differently, so the operator can tell them apart.
TEST(JobFileTest, EveryFaultHasItsOwnMessage) {
    // A set keeps equal texts once, so two faults with the same wording would make it smaller.
    QSet<QString> messages;
    // The faults are listed by hand: a new one has to be added here and to the count below.
    for (const JobFault fault :
         {JobFault::Unreadable, JobFault::TooLarge, JobFault::CutShort, JobFault::NotJson,
          JobFault::NotAJob, JobFault::NewerVersion, JobFault::Changed, JobFault::Damaged}) {
        JobReadResult r;
        r.fault = fault;
        r.detail = QStringLiteral("detail");
        // Stands for the version of a newer file, which the message for that fault quotes.
        r.version = 9;
        // The detail is the same for all of them and is taken out, so the fixed wording has to
        // make the difference.
        messages.insert(r.message(QStringLiteral("f")).remove(QStringLiteral("detail")));
    }
    EXPECT_EQ(messages.size(), 8);
}

TEST(JobFileTest, FilesAreWrittenWholeAndReadBack) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("w.cvxjob"));
    const SerializedJob written = SerializeJob(SampleJob());
    QString error;
    // Streams the reason given by the writer, so a failure here explains itself.
    ASSERT_TRUE(WriteJobFile(path, written.text, &error)) << error.toStdString();
    const JobReadResult read = ReadJobFile(path);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.digest, written.digest);

    // A missing file is reported as Unreadable and not as empty or cut short.
    EXPECT_EQ(ReadJobFile(dir.filePath(QStringLiteral("none.cvxjob"))).fault, JobFault::Unreadable);
    EXPECT_FALSE(WriteJobFile(dir.filePath(QStringLiteral("no/such/folder/w.cvxjob")), written.text,
                              &error));
    EXPECT_FALSE(error.isEmpty());

    // A FIFO in the way stays a FIFO.
    const QString fifo = dir.filePath(QStringLiteral("pipe.cvxjob"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Writing must neither wait for a reader nor put a plain file in place of the FIFO.
    EXPECT_FALSE(WriteJobFile(fifo, written.text, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("a FIFO"))) << error.toStdString();
    EXPECT_FALSE(QFileInfo(fifo).isFile());
}

TEST(JobFileTest, AFifoIsRefusedInsteadOfWaitedOn) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath(QStringLiteral("pipe.cvxjob"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Runs on another thread, because opening a FIFO for reading waits until someone opens it for
    // writing, and that would stop the test for good.
    auto read = std::async(std::launch::async, [&fifo] { return ReadJobFile(fifo); });
    // The limit only matters when the reader does wait; a refusal comes back at once.
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Let the blocked open go on so that the test ends with its failure instead of hanging.
        QFile writer(fifo);
        // Opening the other end releases the reader, and closing it again gives the reader an end
        // of file.
        ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
        writer.close();
        // The thread uses fifo by reference, so it has to finish before the failure ends the test.
        read.wait();
        FAIL() << "reading a FIFO waited for a writer";
    }
    const JobReadResult result = read.get();
    EXPECT_EQ(result.fault, JobFault::Unreadable);
    EXPECT_TRUE(result.detail.contains(QStringLiteral("a FIFO"))) << result.detail.toStdString();
}
