// libFuzzer target: the job file reader on arbitrary bytes. Each input is read as it stands
// (almost always refused before the digest), and, when it is a JSON object, sealed again with a
// matching digest so that the checks of every member behind the digest are reached too. Beyond
// memory safety the target checks what the job session relies on: a refusal says why; an
// accepted job has ranges in order, inside their images, signatures of the right size by keys
// named once, and writes out into a file that reads back as the same job, its signatures still
// over the same content.
#include "JobFile.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr std::uint64_t MainImageBytes = 0x300000;
constexpr std::uint64_t EepImageBytes = 0x8000;

void Require(bool condition) {
    if (!condition)
        std::abort();
}

void CheckRanges(const std::vector<corvex::ImageRange>& ranges, std::uint64_t imageSize) {
    std::uint64_t next = 0;
    for (const corvex::ImageRange& r : ranges) {
        Require(!r.bytes.isEmpty());
        Require(r.start >= next);
        next = std::uint64_t{r.start} + static_cast<std::uint64_t>(r.bytes.size());
        Require(next <= imageSize);
    }
}

void Check(const corvex::JobReadResult& read) {
    if (!read.ok()) {
        Require(!read.message(QStringLiteral("f")).isEmpty());
        return;
    }
    const corvex::Job& job = read.job;
    Require(read.digest.size() == 64);
    Require(!job.name.trimmed().isEmpty());
    CheckRanges(job.mainRanges, MainImageBytes);
    CheckRanges(job.eepRanges, EepImageBytes);
    Require(job.settings.size() == corvex::JobSettingNames().size() - 1);
    Require(job.signatures.empty() == (read.version < corvex::JobFormatSignedVersion));
    for (std::size_t i = 0; i < job.signatures.size(); ++i) {
        Require(job.signatures[i].keyId.size() == corvex::KeyIdDigits);
        Require(job.signatures[i].signature.size() == corvex::SignatureBytes);
        for (std::size_t k = 0; k < i; ++k)
            Require(job.signatures[k].keyId != job.signatures[i].keyId);
    }

    const corvex::JobReadResult again = corvex::ParseJob(corvex::SerializeJob(job).text);
    Require(again.ok());
    Require(again.job.name == job.name && again.job.description == job.description);
    Require(again.job.mainRanges == job.mainRanges && again.job.eepRanges == job.eepRanges);
    Require(again.job.binOffset == job.binOffset && again.job.settings == job.settings);
    Require(again.job.chipPassword == job.chipPassword && again.job.lock == job.lock);
    Require(again.job.confirmDigest == job.confirmDigest);
    Require(again.job.signatures == job.signatures);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    Check(corvex::ParseJob(text));

    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject())
        return 0;
    QJsonObject sealed = document.object();
    const std::optional<QByteArray> canonical = corvex::JobContent(sealed);
    if (!canonical)
        return 0;
    sealed.insert(QStringLiteral("digest"),
                  QString::fromLatin1(
                      QCryptographicHash::hash(*canonical, QCryptographicHash::Sha256).toHex()));
    Check(corvex::ParseJob(QJsonDocument(sealed).toJson()));
    return 0;
}
