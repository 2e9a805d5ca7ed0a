// A job: one sealed, self-contained file (.cvxjob) holding everything a production run needs,
// the main image and EEP image as data, the operator settings by control name, and who saved it
// when, under a SHA-256 digest of its canonical form. This file reads and writes the format
// (docs/job-format.md describes it for people) and knows nothing of windows or programmers: the
// job session opens and saves jobs through it.
//
// Reading is strict. A file is refused, with its own reason, when it cannot be read, is cut
// short, is not JSON, is JSON but not a job, comes from a newer format, was changed after it
// was saved (its digest does not match), or holds something a job of this version cannot hold.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvex {

// The newest format version this program reads and writes. A job is written as version 1
// unless it holds something version 1 cannot (a serial-number allocation: version 2; signatures:
// version 3), so that programs that know only the older versions keep opening it.
inline constexpr int JobFormatVersion = 3;
inline constexpr int JobFormatSerialsVersion = 2;
// From version 3 on the digest leaves the signatures out, so that a second signature does not
// change it; a program that reads only versions 1 and 2 refuses a signed job as newer rather
// than taking its signatures for part of the sealed content.
inline constexpr int JobFormatSignedVersion = 3;
// A job of the full 3 MB image is about 7 MB of text; anything far beyond is not a job.
inline constexpr qint64 MaxJobFileBytes = 64 * 1024 * 1024;

// "corvex-job", the format name every job file carries.
QString JobFormatName();
// "cvxjob", the file-name extension.
QString JobFileSuffix();

// The operator settings a job holds, by object name, in the order opening sets them: every
// check box before the controls whose enabled state its handler sets, and "S/N Decimal Display"
// before the number texts it would rewrite.
const QStringList& JobSettingNames();
// The one setting held only as a password hash: the chip password.
QString ChipPasswordSetting();

// A run of image bytes from address start on.
struct ImageRange {
    std::uint32_t start = 0;
    QByteArray bytes;

    std::uint32_t end() const { return start + static_cast<std::uint32_t>(bytes.size()) - 1; }
    friend bool operator==(const ImageRange&, const ImageRange&) = default;
};

// The parts of an image that hold data: runs of bytes other than 0xFF, in address order. Runs
// closer together than MergeGap bytes become one range (the 0xFF bytes between them included),
// so that a program with short gaps reads as a few ranges.
inline constexpr std::size_t RangeMergeGap = 64;
std::vector<ImageRange> DataRanges(std::span<const std::uint8_t> image);
// Copies the ranges into image; each must lie inside it (ParseJob sees to that).
void PlaceRanges(std::span<std::uint8_t> image, const std::vector<ImageRange>& ranges);

// A password kept only as a salted PBKDF2-HMAC-SHA256 hash (OpenSSL).
struct PasswordHash {
    // What new hashes take: the current common advice for PBKDF2-HMAC-SHA256. Hashes of older
    // files keep the count they were made with (100,000 before).
    static constexpr int DefaultIterations = 600'000;
    // A file cannot ask for more work than this: a forged count would hang the program.
    static constexpr int MaxIterations = 10'000'000;
    static constexpr int SaltBytes = 16;
    static constexpr int HashBytes = 32;

    int iterations = 0;
    QByteArray salt;
    QByteArray hash;

    // A fresh random salt, then the hash of the password's UTF-8 bytes; the hash is empty when
    // OpenSSL could not give either.
    static PasswordHash Make(const QString& password, int iterations = DefaultIterations);
    bool Matches(const QString& password) const;
    friend bool operator==(const PasswordHash&, const PasswordHash&) = default;
};

// The serial-number allocation a job asks for: where its numbers come from ("station" or
// "line") and the pool, so that every station running the job numbers its chips from that pool.
struct JobSerials {
    QString allocation;
    QString pool;
    friend bool operator==(const JobSerials&, const JobSerials&) = default;
};

// A signature of the job's content (JobContent) by one key, as the file holds it: the key's id
// (JobSignature.h says how it follows from the key) and the Ed25519 signature.
inline constexpr int KeyIdDigits = 16;
inline constexpr int SignatureBytes = 64;
// Whether text is a key id as files and policies write it: KeyIdDigits lower-case hexadecimal
// digits.
bool IsKeyId(const QString& text);
struct JobSignature {
    QString keyId; // KeyIdDigits lower-case hexadecimal digits
    QByteArray signature;
    friend bool operator==(const JobSignature&, const JobSignature&) = default;
};

struct Job {
    QString name;
    QString description;
    QDateTime savedAt;
    QString savedBy;

    // Where the main image came from: the object file's name and the chip range's checksums.
    QString sourceFile;
    std::uint16_t mainCrc = 0;
    std::uint16_t mainSum = 0;
    std::vector<ImageRange> mainRanges;
    std::vector<ImageRange> eepRanges;
    // The offset of the raw binary file loaded into the image, when one was.
    std::optional<std::uint32_t> binOffset;

    // Every setting of JobSettingNames() but the chip password, as --set takes it.
    QMap<QString, QString> settings;
    // The chip password, when it is not empty.
    std::optional<PasswordHash> chipPassword;

    // Operator mode: the unlock password, and whether the operator types the first eight
    // digits of the digest before the first chip command.
    std::optional<PasswordHash> lock;
    bool confirmDigest = false;

    // Serial numbers from a pool rather than from "S/N Initial" (format version 2).
    std::optional<JobSerials> serials;

    // Who signed the job (format version 3), in the order the signatures were added. Written as
    // they are: they stay good only while the rest of the job has the content they were made of.
    std::vector<JobSignature> signatures;
};

enum class JobFault {
    None,
    Unreadable,   // the file cannot be opened or read
    TooLarge,     // far larger than any job
    CutShort,     // ends in the middle of its text
    NotJson,      // not JSON text at all
    NotAJob,      // JSON, but not a job file
    NewerVersion, // a job of a format this program does not know yet
    Changed,      // its content does not match its digest
    Damaged,      // sealed, but holds what a job cannot hold
};

struct JobReadResult {
    JobFault fault = JobFault::None;
    QString detail;
    Job job;
    QString digest; // 64 lower-case hexadecimal digits
    int version = 0;
    // The bytes the digest and the signatures are computed over (JobContent).
    QByteArray content;

    bool ok() const { return fault == JobFault::None; }
    // The text the operator reads: which file, and what is wrong with it.
    QString message(const QString& path) const;
};

JobReadResult ParseJob(const QByteArray& text);

// The bytes a job's digest and its signatures are computed over: the canonical form of the
// document without its "digest" and, from format version 3 on, without its "signatures";
// nullopt when it holds a number the canonical form cannot carry.
std::optional<QByteArray> JobContent(QJsonObject document);
// The digest of content: SHA-256 as 64 lower-case hexadecimal digits.
QString ContentDigest(const QByteArray& content);
// Reads the file as ParseJob reads text; text, when given, gets the file's bytes.
JobReadResult ReadJobFile(const QString& path, QByteArray* text = nullptr);

struct SerializedJob {
    QByteArray text;
    QString digest;
};
// The job as indented JSON with its digest; the digest is empty when a text of the job holds half
// a surrogate pair, which has no canonical form.
SerializedJob SerializeJob(const Job& job);
// Writes the text in one piece: either the whole file is there or the old one stays.
bool WriteJobFile(const QString& path, const QByteArray& text, QString* error);

} // namespace corvex
