/*
 * A Job is turned into an indented JSON document and back, with a SHA-256 digest over its
 * canonical content. SerializeJob() builds the document, hashes what JobContent() returns and adds
 * the digest; WriteJobFile() stores the text. ReadJobFile() limits what is read and passes it to
 * ParseJob(), which tests syntax, format, version, ambiguity and digest before Reader checks the
 * members and fills the Job. Both directions share JobContent(), so a change to it, or to how
 * DocumentJson() spells a member, changes digests. Chip and lock passwords are kept as salted
 * PBKDF2 hashes.
 */
#include "JobFile.h"

#include "CanonicalJson.h"
#include "CaptureSettings.h"
#include "ImageFile.h"
#include "Images.h"
#include "NumberText.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>
#include <algorithm>
#include <limits>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace corvex {

namespace {

// Used for writing; the reader takes lines of other lengths too. The split into lines is part of
// the digested content, so another value here gives the same image another digest.
constexpr int HexLineBytes = 32;
// A SHA-256 digest has 32 bytes, written with two digits each.
constexpr int DigestHexDigits = 64;
// The least the reader accepts from a file. The length of a new salt is set by
// PasswordHash::SaltBytes.
constexpr int MinSaltBytes = 8;
// Written with each password hash and the one name the reader accepts. It has to stay in step with
// what Pbkdf2() computes.
constexpr char PasswordAlgorithm[] = "pbkdf2-sha256";

// Member names of the document.
namespace key {
// These names are file format: they are written, required on reading and covered by the digest.
// Changing one makes the reader refuse files saved before.
constexpr char Format[] = "format";
constexpr char Version[] = "version";
constexpr char Digest[] = "digest";
constexpr char Name[] = "name";
constexpr char Description[] = "description";
constexpr char Saved[] = "saved";
constexpr char At[] = "at";
constexpr char By[] = "by";
constexpr char Image[] = "image";
constexpr char Source[] = "source";
constexpr char File[] = "file";
constexpr char Crc[] = "crc";
constexpr char Sum[] = "sum";
constexpr char Ranges[] = "ranges";
constexpr char BinOffset[] = "binOffset";
constexpr char Eep[] = "eep";
constexpr char Start[] = "start";
constexpr char End[] = "end";
constexpr char Data[] = "data";
constexpr char Settings[] = "settings";
constexpr char Operator[] = "operator";
constexpr char ConfirmDigest[] = "confirmDigest";
constexpr char Lock[] = "lock";
constexpr char Algorithm[] = "algorithm";
constexpr char Iterations[] = "iterations";
constexpr char Salt[] = "salt";
constexpr char Hash[] = "hash";
constexpr char Serials[] = "serials";
constexpr char Allocation[] = "allocation";
constexpr char Pool[] = "pool";
constexpr char Signatures[] = "signatures";
constexpr char Key[] = "key";
constexpr char Signature[] = "signature";
} // namespace key

// The allocations a job may ask for ("off" is a job without the member).
const QStringList JobAllocations = {QStringLiteral("station"), QStringLiteral("line")};

QString K(const char* name) {
    return QString::fromLatin1(name);
}

// Compares with the ASCII characters on purpose: QChar::isDigit() would also accept digits of
// other scripts, which toLatin1() in FromHex() could not carry over.
bool IsHexDigit(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Strict: an even number of hexadecimal digits and nothing else (QByteArray::fromHex would skip
// anything it does not understand).
std::optional<QByteArray> FromHex(const QString& text) {
    // An empty text passes and gives an empty array, which differs from nullopt. Callers that need
    // bytes check the size themselves.
    if (text.size() % 2 != 0 ||
        !std::all_of(text.begin(), text.end(), [](QChar c) { return IsHexDigit(c); }))
        return std::nullopt;
    return QByteArray::fromHex(text.toLatin1());
}

// "0x" and exactly `digits` hexadecimal digits.
std::optional<std::uint32_t> ParseHexNumber(const QJsonValue& value, int digits) {
    const QString text = value.toString();
    // A digit count that FromHex() can pair is needed, and no more than 8 fit the result; the
    // callers use 4 and 8. "0x00012345" becomes the bytes 00 01 23 45 and then 0x12345.
    if (!value.isString() || text.size() != digits + 2 || !text.startsWith(QLatin1String("0x")))
        return std::nullopt;
    const auto bytes = FromHex(text.mid(2));
    if (!bytes)
        return std::nullopt;
    std::uint32_t number = 0;
    // The cast to an unsigned byte matters where char is signed: 0x80 and above would otherwise
    // extend their sign over the digits already collected.
    for (const char b : *bytes)
        number = (number << 8) | static_cast<std::uint8_t>(b);
    return number;
}

// ---- Writing ----------------------------------------------------------------------------------

QJsonArray RangesJson(const std::vector<ImageRange>& ranges) {
    QJsonArray list;
    for (const ImageRange& r : ranges) {
        QJsonArray lines;
        // mid() stops at the end of the bytes, so the last line may be shorter: 70 bytes give
        // lines of 32, 32 and 6.
        for (qsizetype at = 0; at < r.bytes.size(); at += HexLineBytes)
            lines.append(QString::fromLatin1(r.bytes.mid(at, HexLineBytes).toHex().toUpper()));
        // The end is inclusive. Reader::ranges() accepts the entry only when it equals start plus
        // the number of bytes minus 1.
        list.append(QJsonObject{{K(key::Start), HexNumber(r.start, 8)},
                                {K(key::End), HexNumber(r.end(), 8)},
                                {K(key::Data), lines}});
    }
    return list;
}

QJsonObject PasswordJson(const PasswordHash& p) {
    return QJsonObject{{K(key::Algorithm), K(PasswordAlgorithm)},
                       {K(key::Iterations), p.iterations},
                       {K(key::Salt), QString::fromLatin1(p.salt.toHex())},
                       {K(key::Hash), QString::fromLatin1(p.hash.toHex())}};
}

// Builds everything but the digest, which SerializeJob() adds once the rest is final. Optional
// members are left out when unset, not written as null, because the reader would refuse a null.
QJsonObject DocumentJson(const Job& job) {
    QJsonObject image{{K(key::Source), QJsonObject{{K(key::File), job.sourceFile},
                                                   {K(key::Crc), HexNumber(job.mainCrc, 4)},
                                                   {K(key::Sum), HexNumber(job.mainSum, 4)}}},
                      {K(key::Ranges), RangesJson(job.mainRanges)}};
    if (job.binOffset)
        image.insert(K(key::BinOffset), HexNumber(*job.binOffset, 8));

    QJsonObject settings;
    for (auto it = job.settings.cbegin(); it != job.settings.cend(); ++it)
        settings.insert(it.key(), it.value());
    // Inserted after the loop so that it replaces anything job.settings might hold under this
    // name. The file gets either a hash or an empty text, never the password that was typed.
    settings.insert(ChipPasswordSetting(), job.chipPassword
                                               ? QJsonValue(PasswordJson(*job.chipPassword))
                                               : QJsonValue(QString()));

    QJsonObject operatorMode{{K(key::ConfirmDigest), job.confirmDigest}};
    if (job.lock)
        operatorMode.insert(K(key::Lock), PasswordJson(*job.lock));

    // The version is the lowest one that has the members in use: 1 for a plain job and the serials
    // version when there are serials. Signatures raise it again further down.
    QJsonObject document{
        {K(key::Format), JobFormatName()},
        {K(key::Version), job.serials ? JobFormatSerialsVersion : 1},
        {K(key::Name), job.name},
        {K(key::Description), job.description},
        {K(key::Saved),
         QJsonObject{{K(key::At), job.savedAt.toString(Qt::ISODate)}, {K(key::By), job.savedBy}}},
        {K(key::Image), image},
        {K(key::Eep), QJsonObject{{K(key::Ranges), RangesJson(job.eepRanges)}}},
        {K(key::Settings), settings},
        {K(key::Operator), operatorMode},
    };
    if (job.serials)
        document.insert(K(key::Serials), QJsonObject{{K(key::Allocation), job.serials->allocation},
                                                     {K(key::Pool), job.serials->pool}});
    if (!job.signatures.empty()) {
        QJsonArray signatures;
        for (const JobSignature& s : job.signatures)
            signatures.append(
                QJsonObject{{K(key::Key), s.keyId},
                            {K(key::Signature), QString::fromLatin1(s.signature.toHex())}});
        document.insert(K(key::Signatures), signatures);
        // Replaces the version set above. The version is part of the digested content, so the
        // first signature changes the digest; further ones do not, since JobContent() leaves the
        // list itself out.
        document.insert(K(key::Version), JobFormatSignedVersion);
    }
    return document;
}

// ---- Reading ----------------------------------------------------------------------------------

// The capture before every chip command on the job's settings, as Save Job ran it: a job whose
// capture fails could not start a single chip command. Only the number texts can fail it, and
// the two check boxes decide which of them it reads; the other values cannot, so they keep their
// defaults here (the window checks them against its controls when the job opens).
CaptureResult CaptureOf(const QMap<QString, QString>& settings) {
    // A box counts as ticked when its text is 1 after trimming. A missing setting reads as empty
    // and so as not ticked.
    const auto ticked = [&](const char* name) { return settings.value(K(name)).trimmed() == u"1"; };
    ControlValues controls;
    controls.CheckBoxSN = ticked("CheckBoxSN");
    controls.ChkBoxSNLen = ticked("ChkBoxSNLen");
    controls.GainEdit = settings.value(QStringLiteral("GainEdit"));
    controls.SNEdit = settings.value(QStringLiteral("SNEdit"));
    controls.AddrEdit = settings.value(QStringLiteral("AddrEdit"));
    controls.EditSNHW = settings.value(QStringLiteral("EditSNHW"));
    // Receives the captured values and is then dropped: this call is made for its verdict alone,
    // and the empty callback ignores whatever is reported.
    SetupValues scratch;
    return CaptureSettings(controls, scratch, [](const QString&) {});
}

// Walks the document and keeps the first thing that is wrong, named by its place in it.
class Reader {
public:
    QString problem;

    bool fail(const QString& where, const QString& what) {
        // The first problem stays. Several members are often read before their results are tested,
        // and a later failure must not hide the earlier one.
        if (problem.isEmpty())
            problem = QStringLiteral("\"%1\" %2").arg(where, what);
        return false;
    }

    // The object at where, holding exactly the required members and any of the optional ones.
    std::optional<QJsonObject> object(const QJsonValue& value, const QString& where,
                                      const QStringList& required,
                                      const QStringList& optional = {}) {
        if (!value.isObject()) {
            fail(where, QStringLiteral("is not an object"));
            return std::nullopt;
        }
        const QJsonObject o = value.toObject();
        // Checks names, not the types of their values; those are left to the caller. Missing
        // members are reported before unknown ones.
        for (const QString& name : required) {
            if (!o.contains(name)) {
                fail(Join(where, name), QStringLiteral("is missing"));
                return std::nullopt;
            }
        }
        // An unknown member is refused and not skipped, so a file cannot carry content that this
        // reader would silently ignore.
        for (const QString& name : o.keys()) {
            if (!required.contains(name) && !optional.contains(name)) {
                fail(Join(where, name), QStringLiteral("is not part of a job"));
                return std::nullopt;
            }
        }
        return o;
    }

    std::optional<QString> string(const QJsonValue& value, const QString& where) {
        if (!value.isString()) {
            fail(where, QStringLiteral("is not a text"));
            return std::nullopt;
        }
        return value.toString();
    }

    std::optional<std::uint32_t> hexNumber(const QJsonValue& value, const QString& where,
                                           int digits) {
        const auto number = ParseHexNumber(value, digits);
        if (!number)
            fail(where, QStringLiteral("is not \"0x\" with %1 hexadecimal digits").arg(digits));
        return number;
    }

    bool ranges(const QJsonValue& value, const QString& where, std::size_t imageSize,
                std::vector<ImageRange>& out) {
        if (!value.isArray())
            return fail(where, QStringLiteral("is not a list"));
        const QJsonArray list = value.toArray();
        // Holds the inclusive end of the range before, unset for the first one. It is what forces
        // the list into ascending order without overlaps.
        std::optional<std::uint32_t> previousEnd;
        for (qsizetype i = 0; i < list.size(); ++i) {
            const QString at = QStringLiteral("%1[%2]").arg(where).arg(i);
            const auto o = object(list[i], at, {K(key::Start), K(key::End), K(key::Data)});
            if (!o)
                return false;
            const auto start = hexNumber(o->value(K(key::Start)), Join(at, K(key::Start)), 8);
            const auto end = hexNumber(o->value(K(key::End)), Join(at, K(key::End)), 8);
            if (!start || !end)
                return false;
            if (!o->value(K(key::Data)).isArray())
                return fail(Join(at, K(key::Data)), QStringLiteral("is not a list"));
            ImageRange range{*start, {}};
            const QJsonArray lines = o->value(K(key::Data)).toArray();
            for (qsizetype l = 0; l < lines.size(); ++l) {
                const auto bytes =
                    lines[l].isString() ? FromHex(lines[l].toString()) : std::nullopt;
                // FromHex() accepts an empty text, so an empty line has to be refused separately.
                if (!bytes || bytes->isEmpty())
                    return fail(QStringLiteral("%1[%2]").arg(Join(at, K(key::Data))).arg(l),
                                QStringLiteral("is not a line of hexadecimal byte values"));
                range.bytes += *bytes;
                // Tested after each line and not at the end, so a file with too much data is
                // refused before it is all gathered in memory.
                if (static_cast<std::size_t>(range.bytes.size()) > imageSize)
                    return fail(at, QStringLiteral("is larger than the image"));
            }
            // Must come before the end is computed: the size minus 1 below relies on at least one
            // byte.
            if (range.bytes.isEmpty())
                return fail(at, QStringLiteral("holds no bytes"));
            // Added in 64 bits so that it cannot wrap: two bytes at 0xFFFFFFFF end at 0x100000000,
            // which matches no 32-bit end. A normal case: 0x20 bytes at 0x100 must state 0x11F.
            if (std::uint64_t{*start} + static_cast<std::uint64_t>(range.bytes.size()) - 1 != *end)
                return fail(at, QStringLiteral("does not end where its bytes end"));
            // The end is inclusive, so the last one allowed in the main image is 0x2FFFFF. The
            // start needs no test of its own, since it is not above the end.
            if (*end >= imageSize)
                return fail(at, QStringLiteral("lies beyond the image"));
            // Adjacent ranges are allowed: after an end of 0x11F, a start of 0x120 passes and
            // 0x11F is refused.
            if (previousEnd && *start <= *previousEnd)
                return fail(at, QStringLiteral("overlaps or precedes the range before it"));
            previousEnd = *end;
            out.push_back(std::move(range));
        }
        return true;
    }

    std::optional<PasswordHash> password(const QJsonValue& value, const QString& where) {
        const auto o = object(value, where,
                              {K(key::Algorithm), K(key::Iterations), K(key::Salt), K(key::Hash)});
        if (!o)
            return std::nullopt;
        if (o->value(K(key::Algorithm)).toString() != K(PasswordAlgorithm)) {
            fail(Join(where, K(key::Algorithm)),
                 QStringLiteral("is not \"%1\"").arg(K(PasswordAlgorithm)));
            return std::nullopt;
        }
        const auto iterations = WholeNumber(o->value(K(key::Iterations)));
        // The upper bound limits how much work a file can ask of Matches(), and it is checked
        // before the count is narrowed to int.
        if (!iterations || *iterations < 1 || *iterations > PasswordHash::MaxIterations) {
            fail(Join(where, K(key::Iterations)),
                 QStringLiteral("is not a number from 1 to %1").arg(PasswordHash::MaxIterations));
            return std::nullopt;
        }
        const auto salt = FromHex(o->value(K(key::Salt)).toString());
        if (!o->value(K(key::Salt)).isString() || !salt || salt->size() < MinSaltBytes) {
            fail(Join(where, K(key::Salt)),
                 QStringLiteral("is not at least %1 hexadecimal byte values").arg(MinSaltBytes));
            return std::nullopt;
        }
        const auto hash = FromHex(o->value(K(key::Hash)).toString());
        if (!o->value(K(key::Hash)).isString() || !hash ||
            hash->size() != PasswordHash::HashBytes) {
            fail(Join(where, K(key::Hash)),
                 QStringLiteral("is not %1 hexadecimal byte values").arg(PasswordHash::HashBytes));
            return std::nullopt;
        }
        return PasswordHash{static_cast<int>(*iterations), *salt, *hash};
    }

    // Fills job as it goes, so after false it is only partly set. ParseJob() then returns a fresh
    // result without it. job has to start out empty because the lists in it are appended to.
    bool job(const QJsonObject& document, int version, Job& job) {
        QStringList top = {K(key::Format),      K(key::Version), K(key::Digest), K(key::Name),
                           K(key::Description), K(key::Saved),   K(key::Image),  K(key::Eep),
                           K(key::Settings),    K(key::Operator)};
        // A file of the signed version is written only with its signatures.
        if (version >= JobFormatSignedVersion)
            top << K(key::Signatures);
        // With an older version number a serials member counts as unknown and is refused. From the
        // serials version on it may be there or not, in signed files too.
        const QStringList optionalTop =
            version >= JobFormatSerialsVersion ? QStringList{K(key::Serials)} : QStringList{};
        if (!object(document, QStringLiteral("job"), top, optionalTop))
            return false;
        if (document.contains(K(key::Serials)) && !serials(document.value(K(key::Serials)), job))
            return false;
        // Can be true for the signed version only: for lower ones the check of the top-level names
        // has already refused the member.
        if (document.contains(K(key::Signatures)) &&
            !signatures(document.value(K(key::Signatures)), job))
            return false;

        const auto name = string(document.value(K(key::Name)), K(key::Name));
        const auto description = string(document.value(K(key::Description)), K(key::Description));
        if (!name || !description)
            return false;
        // Trimming serves the test; the name is stored as written, with its outer spaces.
        if (name->trimmed().isEmpty())
            return fail(K(key::Name), QStringLiteral("is empty"));
        job.name = *name;
        job.description = *description;

        const auto saved =
            object(document.value(K(key::Saved)), K(key::Saved), {K(key::At), K(key::By)});
        if (!saved)
            return false;
        const auto at = string(saved->value(K(key::At)), Join(K(key::Saved), K(key::At)));
        const auto by = string(saved->value(K(key::By)), Join(K(key::Saved), K(key::By)));
        if (!at || !by)
            return false;
        job.savedAt = QDateTime::fromString(*at, Qt::ISODate);
        if (!job.savedAt.isValid())
            return fail(Join(K(key::Saved), K(key::At)), QStringLiteral("is not a date and time"));
        job.savedBy = *by;

        const auto image = object(document.value(K(key::Image)), K(key::Image),
                                  {K(key::Source), K(key::Ranges)}, {K(key::BinOffset)});
        if (!image)
            return false;
        const QString sourceAt = Join(K(key::Image), K(key::Source));
        const auto source = object(image->value(K(key::Source)), sourceAt,
                                   {K(key::File), K(key::Crc), K(key::Sum)});
        if (!source)
            return false;
        const auto file = string(source->value(K(key::File)), Join(sourceAt, K(key::File)));
        const auto crc = hexNumber(source->value(K(key::Crc)), Join(sourceAt, K(key::Crc)), 4);
        const auto sum = hexNumber(source->value(K(key::Sum)), Join(sourceAt, K(key::Sum)), 4);
        if (!file || !crc || !sum)
            return false;
        job.sourceFile = *file;
        // Four hexadecimal digits give at most 0xFFFF, so the casts to 16 bits lose nothing.
        job.mainCrc = static_cast<std::uint16_t>(*crc);
        job.mainSum = static_cast<std::uint16_t>(*sum);
        if (!ranges(image->value(K(key::Ranges)), Join(K(key::Image), K(key::Ranges)),
                    MainImageSize, job.mainRanges))
            return false;
        if (image->contains(K(key::BinOffset))) {
            // A missing offset leaves binOffset unset, which differs from an offset of 0. One that
            // is present but malformed fails the whole job.
            job.binOffset = hexNumber(image->value(K(key::BinOffset)),
                                      Join(K(key::Image), K(key::BinOffset)), 8);
            if (!job.binOffset)
                return false;
        }

        const auto eep = object(document.value(K(key::Eep)), K(key::Eep), {K(key::Ranges)});
        if (!eep || !ranges(eep->value(K(key::Ranges)), Join(K(key::Eep), K(key::Ranges)),
                            EepImageSize, job.eepRanges))
            return false;

        // Each listed setting has to be there and no other may be, whatever the format version.
        const auto settings =
            object(document.value(K(key::Settings)), K(key::Settings), JobSettingNames());
        if (!settings)
            return false;
        for (const QString& setting : JobSettingNames()) {
            const QString where = Join(K(key::Settings), setting);
            const QJsonValue value = settings->value(setting);
            // The password setting never enters job.settings. An empty text means no password, an
            // object is a hash, and any other text is refused because it would be the password
            // itself.
            if (setting == ChipPasswordSetting()) {
                if (value.isString() && value.toString().isEmpty())
                    continue;
                if (value.isString())
                    return fail(where, QStringLiteral("holds the chip password in clear"));
                job.chipPassword = password(value, where);
                if (!job.chipPassword)
                    return false;
                continue;
            }
            const auto text = string(value, where);
            if (!text)
                return false;
            job.settings.insert(setting, *text);
        }
        // Has to wait until the loop is done, because the capture looks at several settings
        // together. The control it names is used as the setting's name in the message.
        if (const CaptureResult capture = CaptureOf(job.settings); !capture)
            return fail(
                Join(K(key::Settings), capture.control),
                QStringLiteral("is not a number a chip command can take: %1").arg(capture.message));

        const auto operatorMode = object(document.value(K(key::Operator)), K(key::Operator),
                                         {K(key::ConfirmDigest)}, {K(key::Lock)});
        if (!operatorMode)
            return false;
        const QJsonValue confirm = operatorMode->value(K(key::ConfirmDigest));
        // Tested before use because toBool() turns any other type into false, which would quietly
        // switch the confirmation off.
        if (!confirm.isBool())
            return fail(Join(K(key::Operator), K(key::ConfirmDigest)),
                        QStringLiteral("is not true or false"));
        job.confirmDigest = confirm.toBool();
        if (operatorMode->contains(K(key::Lock))) {
            job.lock =
                password(operatorMode->value(K(key::Lock)), Join(K(key::Operator), K(key::Lock)));
            if (!job.lock)
                return false;
        }
        return true;
    }

    bool serials(const QJsonValue& value, Job& job) {
        const QString where = K(key::Serials);
        const auto o = object(value, where, {K(key::Allocation), K(key::Pool)});
        if (!o)
            return false;
        const auto allocation =
            string(o->value(K(key::Allocation)), Join(where, K(key::Allocation)));
        const auto pool = string(o->value(K(key::Pool)), Join(where, K(key::Pool)));
        if (!allocation || !pool)
            return false;
        // Compared exactly, including case. A job without allocation has no serials member at all,
        // so "off" is refused here as well.
        if (!JobAllocations.contains(*allocation))
            return fail(Join(where, K(key::Allocation)),
                        QStringLiteral("is not \"station\" or \"line\""));
        if (pool->trimmed().isEmpty())
            return fail(Join(where, K(key::Pool)), QStringLiteral("is empty"));
        job.serials = JobSerials{*allocation, *pool};
        return true;
    }

    // Checks the form of the list: at least one entry, well-formed key ids, the right length and
    // no key twice. Whether a signature matches the content is not decided here.
    bool signatures(const QJsonValue& value, Job& job) {
        const QString where = K(key::Signatures);
        if (!value.isArray())
            return fail(where, QStringLiteral("is not a list"));
        const QJsonArray list = value.toArray();
        if (list.isEmpty())
            return fail(where, QStringLiteral("holds no signature"));
        for (qsizetype i = 0; i < list.size(); ++i) {
            const QString at = QStringLiteral("%1[%2]").arg(where).arg(i);
            const auto o = object(list[i], at, {K(key::Key), K(key::Signature)});
            if (!o)
                return false;
            const QJsonValue id = o->value(K(key::Key));
            // One letter case is allowed for ids, so the plain comparison below cannot miss a
            // duplicate spelled differently.
            if (!id.isString() || !IsKeyId(id.toString()))
                return fail(Join(at, K(key::Key)),
                            QStringLiteral("is not a key id (%1 lower-case hexadecimal digits)")
                                .arg(KeyIdDigits));
            const QJsonValue text = o->value(K(key::Signature));
            const auto bytes = text.isString() ? FromHex(text.toString()) : std::nullopt;
            if (!bytes || bytes->size() != SignatureBytes)
                return fail(
                    Join(at, K(key::Signature)),
                    QStringLiteral("is not %1 hexadecimal byte values").arg(SignatureBytes));
            // Looks through the entries accepted so far, so the second of two entries with the
            // same key is the one reported.
            if (std::ranges::any_of(job.signatures, [&](const JobSignature& s) {
                    return s.keyId == id.toString();
                }))
                return fail(Join(at, K(key::Key)), QStringLiteral("signed the job already"));
            job.signatures.push_back({id.toString(), *bytes});
        }
        return true;
    }

    static QString Join(const QString& where, const QString& name) { return where + u'.' + name; }
};

bool CutShort(const QJsonParseError& error, const QByteArray& text) {
    // Separates a file that lost its end, where copying it again can help, from one that was never
    // JSON. The unterminated kinds are cut short wherever the parser reports them.
    switch (error.error) {
    case QJsonParseError::UnterminatedObject:
    case QJsonParseError::UnterminatedArray:
    case QJsonParseError::UnterminatedString:
        return true;
    default:
        // Any other error found where the text runs out: the text stops mid-value.
        return error.offset >= text.trimmed().size();
    }
}

// Everything but the fault and its detail keeps its default, so a refused file hands no partly
// read job to the caller.
JobReadResult Fault(JobFault fault, const QString& detail) {
    JobReadResult result;
    result.fault = fault;
    result.detail = detail;
    return result;
}

} // namespace

QString JobFormatName() {
    return QStringLiteral("corvex-job");
}

QString JobFileSuffix() {
    return QStringLiteral("cvxjob");
}

// This name must stay in JobSettingNames(): DocumentJson() always writes it, and the reader
// refuses settings that are not in that list.
QString ChipPasswordSetting() {
    return QStringLiteral("EditPSW");
}

// The reader demands exactly these names. Adding one makes files saved earlier fail as incomplete,
// and removing one makes them fail for holding an unknown setting. The list is built on first use
// and shared from then on.
const QStringList& JobSettingNames() {
    static const QStringList names = {
        // Chip, protection and password.
        QStringLiteral("MCUNameEdit"),
        QStringLiteral("ComBoxProt"),
        QStringLiteral("ComBoxPSW"),
        QStringLiteral("EditPSW"),
        QStringLiteral("ChkBoxEep"),
        // Signal setup.
        QStringLiteral("ChkBoxAuDT"),
        QStringLiteral("SpinEditInTm"),
        QStringLiteral("SpinEditOuTim"),
        QStringLiteral("SpinEditPwr"),
        QStringLiteral("ChkBoxShutPow"),
        QStringLiteral("ChkBoxStrChip"),
        QStringLiteral("CheckBoxRst"),
        QStringLiteral("RadioGpVolt"),
        // Serial number and count limit.
        QStringLiteral("CheckBoxSN"),
        QStringLiteral("ChkBoxSNLen"),
        QStringLiteral("ChkBoxSNDP"),
        QStringLiteral("SNEdit"),
        QStringLiteral("EditSNHW"),
        QStringLiteral("GainEdit"),
        QStringLiteral("AddrEdit"),
        QStringLiteral("ChkBoxPCSN"),
        QStringLiteral("SNOrderChk"),
        QStringLiteral("CheckBoxCtrl"),
        QStringLiteral("SpinEditNum"),
    };
    return names;
}

// Finds the stretches of the image that hold data, in ascending order and without overlaps, as
// Reader::ranges() requires. An image of 0xFF throughout gives an empty list.
std::vector<ImageRange> DataRanges(std::span<const std::uint8_t> image) {
    std::vector<ImageRange> ranges;
    const std::size_t size = image.size();
    std::size_t i = 0;
    while (i < size) {
        while (i < size && image[i] == 0xFF)
            ++i;
        if (i == size)
            break;
        const std::size_t start = i;
        std::size_t end = i; // the last byte of data so far
        // j - end counts the 0xFF bytes since the last data byte. Fewer than RangeMergeGap of them
        // stay inside the range as data; that many end it. If the gap were 4, data at 0 and 4
        // would share a range, while data at 0 and 5 would make two.
        for (std::size_t j = i + 1; j < size; ++j) {
            if (image[j] != 0xFF)
                end = j;
            else if (j - end >= RangeMergeGap)
                break;
        }
        ranges.push_back({static_cast<std::uint32_t>(start),
                          QByteArray(reinterpret_cast<const char*>(image.data() + start),
                                     static_cast<qsizetype>(end - start + 1))});
        // Continues right after the last data byte and not at j. The gap is passed over again by
        // the skipping loop above, which also takes care of a blank tail.
        i = end + 1;
    }
    return ranges;
}

// Writes only the bytes the ranges hold and does not blank the rest first, so the caller decides
// what lies between them. Where ranges overlap, the later one wins.
void PlaceRanges(std::span<std::uint8_t> image, const std::vector<ImageRange>& ranges) {
    for (const ImageRange& r : ranges) {
        // A range that would run past the image is left out whole, and the ones after it are still
        // placed. The sum is taken before begin() + start is formed, so the copy stays inside.
        if (std::size_t{r.start} + static_cast<std::size_t>(r.bytes.size()) > image.size())
            continue;
        std::copy(r.bytes.begin(), r.bytes.end(), image.begin() + r.start);
    }
}

namespace {

// PBKDF2-HMAC-SHA256 of the password's UTF-8 bytes; empty when OpenSSL fails.
QByteArray Pbkdf2(const QString& password, const QByteArray& salt, int iterations) {
    const QByteArray utf8 = password.toUtf8();
    QByteArray key(PasswordHash::HashBytes, Qt::Uninitialized);
    // OpenSSL returns 1 for success. The output length passed is the size key was created with, so
    // the uninitialized bytes are all written before key is returned.
    if (PKCS5_PBKDF2_HMAC(utf8.constData(), static_cast<int>(utf8.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          PasswordHash::HashBytes,
                          reinterpret_cast<unsigned char*>(key.data())) != 1)
        return {};
    return key;
}

} // namespace

// Draws a new random salt on each call, so the same password gives a different hash each time.
// Only Matches() can tell whether two belong together.
PasswordHash PasswordHash::Make(const QString& password, int iterations) {
    PasswordHash p;
    p.iterations = iterations;
    p.salt.resize(SaltBytes);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(p.salt.data()), SaltBytes) != 1) {
        // Without random bytes no hash is made. The empty hash fails the size test in Matches(),
        // so such an object accepts no password.
        p.salt.clear();
        return p;
    }
    // If the derivation fails, the hash is empty here too, with the same effect.
    p.hash = Pbkdf2(password, p.salt, iterations);
    return p;
}

bool PasswordHash::Matches(const QString& password) const {
    // Checked before the costly derivation. The hash size also has to be right because the
    // comparison below reads HashBytes bytes from it.
    if (iterations < 1 || iterations > MaxIterations || hash.size() != HashBytes)
        return false;
    const QByteArray candidate = Pbkdf2(password, salt, iterations);
    // Every byte compared, so the time taken says nothing about where a guess went wrong.
    return candidate.size() == HashBytes &&
           CRYPTO_memcmp(candidate.constData(), hash.constData(), HashBytes) == 0;
}

// NewerVersion is the one fault whose text is built from version and not from detail. There is no
// default case, so a compiler can point out a JobFault left without a message.
QString JobReadResult::message(const QString& path) const {
    switch (fault) {
    case JobFault::None:
        return {};
    case JobFault::Unreadable:
        return QStringLiteral("The job file \"%1\" cannot be read: %2.").arg(path, detail);
    case JobFault::TooLarge:
        return QStringLiteral("The file \"%1\" is not a job file: it is far larger than any job "
                              "(%2).")
            .arg(path, detail);
    case JobFault::CutShort:
        return QStringLiteral("The job file \"%1\" is cut short: its text stops before its end "
                              "(%2). Copy the job again from where it was saved.")
            .arg(path, detail);
    case JobFault::NotJson:
        return QStringLiteral("The file \"%1\" is not a job file: it is not JSON text (%2).")
            .arg(path, detail);
    case JobFault::NotAJob:
        return QStringLiteral("The file \"%1\" is not a job file: %2.").arg(path, detail);
    case JobFault::NewerVersion:
        return QStringLiteral("The job file \"%1\" has format version %2, newer than this "
                              "program reads (up to %3). Open it with a newer version of the "
                              "program.")
            .arg(path)
            .arg(version)
            .arg(JobFormatVersion);
    case JobFault::Changed:
        return QStringLiteral("The job file \"%1\" was changed after it was saved: %2.")
            .arg(path, detail);
    case JobFault::Damaged:
        return QStringLiteral("The job file \"%1\" is damaged: %2.").arg(path, detail);
    }
    return {};
}

JobReadResult ParseJob(const QByteArray& text) {
    // Nothing but white space counts as cut short, because an empty file is what an interrupted
    // copy may leave.
    if (text.trimmed().isEmpty())
        return Fault(JobFault::CutShort, QStringLiteral("the file is empty"));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError) {
        const QString where =
            QStringLiteral("%1 at byte %2").arg(error.errorString()).arg(error.offset);
        return Fault(CutShort(error, text) ? JobFault::CutShort : JobFault::NotJson, where);
    }
    if (!document.isObject())
        return Fault(JobFault::NotAJob, QStringLiteral("it is JSON, but not a job"));
    const QJsonObject root = document.object();
    // A missing or non-text format reads as an empty string and ends here too, so other JSON files
    // are told apart from damaged jobs.
    if (root.value(K(key::Format)).toString() != JobFormatName())
        return Fault(
            JobFault::NotAJob,
            QStringLiteral("it is JSON, but its \"format\" is not \"%1\"").arg(JobFormatName()));
    const auto version = WholeNumber(root.value(K(key::Version)));
    if (!version || *version < 1)
        return Fault(JobFault::NotAJob, QStringLiteral("it has no valid format \"version\""));
    // Decided before digest and members are looked at: a newer format may arrange or hash them
    // differently, and the user should hear about the version and not about damage.
    if (*version > JobFormatVersion) {
        JobReadResult newer = Fault(JobFault::NewerVersion, {});
        // Clamped because the version may be as large as 2^53 - 1, which does not fit an int.
        newer.version =
            static_cast<int>(std::min<qint64>(*version, std::numeric_limits<int>::max()));
        return newer;
    }

    const QString stated = root.value(K(key::Digest)).toString();
    // Presence and form are tested apart from the match below, so a removed digest gets its own
    // message.
    if (!root.value(K(key::Digest)).isString() || stated.size() != DigestHexDigits ||
        !FromHex(stated))
        return Fault(JobFault::Changed, QStringLiteral("its digest is missing"));
    // Before the digest: a text that says something other than what its digest covers is
    // refused for what it is, with the member named, whether or not its digest matches.
    if (const std::optional<QString> ambiguous = AmbiguousJson(text))
        return Fault(JobFault::Damaged, *ambiguous);
    // Computed from the parsed document, so indentation and member order in the file do not affect
    // the digest. Values and names do.
    std::optional<QByteArray> content = JobContent(root);
    if (!content)
        return Fault(JobFault::Damaged, QStringLiteral("it holds a number that is not a whole "
                                                       "number"));
    const QString digest = ContentDigest(*content);
    // Upper-case digits in the file are accepted. The result carries the computed digest, which is
    // always in lower case, so later comparisons see one spelling.
    if (stated.compare(digest, Qt::CaseInsensitive) != 0)
        return Fault(JobFault::Changed, QStringLiteral("its content does not match its digest"));

    JobReadResult result;
    result.version = static_cast<int>(*version);
    result.digest = digest;
    result.content = std::move(*content);
    Reader reader;
    // Runs after the digest has matched, so a problem found here was already in the content when
    // that digest was made. It is reported as damage, not as a change.
    if (!reader.job(root, result.version, result.job))
        return Fault(JobFault::Damaged, reader.problem);
    return result;
}

JobReadResult ReadJobFile(const QString& path, QByteArray* text) {
    // Opening a FIFO would wait for a writer, and a device may never end.
    if (const std::optional<QString> notFile = NotARegularFile(path))
        return Fault(JobFault::Unreadable, *notFile);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Fault(JobFault::Unreadable, file.errorString());
    // A quick refusal before anything is loaded. The size may still change afterwards, so the read
    // below has its own limit.
    if (file.size() > MaxJobFileBytes)
        return Fault(JobFault::TooLarge, QStringLiteral("%1 bytes").arg(file.size()));
    // One byte more than allowed is requested: getting it proves the file is over the limit,
    // without reading the rest.
    const QByteArray bytes = file.read(MaxJobFileBytes + 1);
    // read() may return fewer bytes after an error, which would otherwise look like a job that was
    // cut short.
    if (file.error() != QFileDevice::NoError)
        return Fault(JobFault::Unreadable, file.errorString());
    if (bytes.size() > MaxJobFileBytes)
        return Fault(JobFault::TooLarge, QStringLiteral("more than %1 bytes").arg(MaxJobFileBytes));
    // Handed out before parsing, so the caller has the bytes even when ParseJob() refuses them.
    // After an earlier failure *text is left untouched.
    if (text)
        *text = bytes;
    return ParseJob(bytes);
}

// Works on its own copy of the document. The digest is removed because it cannot cover itself, and
// this lets ParseJob() pass the document as read and SerializeJob() pass it before the digest
// exists.
std::optional<QByteArray> JobContent(QJsonObject document) {
    document.remove(K(key::Digest));
    // Signatures are left out for the signed version, so adding another does not change what the
    // digest covers. In a lower version the member would stay in the content, and the reader
    // refuses it there. An unusable version counts as 0.
    if (WholeNumber(document.value(K(key::Version))).value_or(0) >= JobFormatSignedVersion)
        document.remove(K(key::Signatures));
    return CanonicalJson(document);
}

bool IsKeyId(const QString& text) {
    // Upper-case digits are refused, unlike in FromHex(), so that each key has one spelling and
    // ids can be compared as plain text.
    return text.size() == KeyIdDigits && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

QString ContentDigest(const QByteArray& content) {
    return QString::fromLatin1(
        QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

SerializedJob SerializeJob(const Job& job) {
    QJsonObject document = DocumentJson(job);
    // Every number the writer puts in is whole, so the canonical form always exists.
    const QString digest = ContentDigest(JobContent(document).value_or(QByteArray()));
    // Added after hashing. The text is indented for reading; the digest was taken over the compact
    // canonical form, so the layout does not matter.
    document.insert(K(key::Digest), digest);
    return {QJsonDocument(document).toJson(QJsonDocument::Indented), digest};
}

bool WriteJobFile(const QString& path, const QByteArray& text, QString* error) {
    if (const std::optional<QString> notFile = NotARegularFile(path)) {
        if (error)
            *error = *notFile;
        return false;
    }
    // QSaveFile writes to a temporary file and puts it in place on commit(). If any step fails, a
    // job already stored under this path stays as it was.
    QSaveFile file(path);
    // The steps run in this order and stop at the first failure. A short write counts as one, so
    // commit() never puts an incomplete text in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace corvex
