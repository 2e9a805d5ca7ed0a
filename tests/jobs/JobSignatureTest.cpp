// Signed jobs without a station around them: Ed25519 through OpenSSL against RFC 8032's test
// vectors, the key files as OpenSSL writes them, signing a job file (the version it raises, the
// digest a second signature keeps) and how each signature is judged. The rules refusing a job
// on a whole station are in JobStationTest.
#include "JobSignature.h"
#include "CanonicalJson.h"
#include "JobFile.h"
#include "TestFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace corvex;

namespace {

QByteArray Hex(const char* digits) {
    return QByteArray::fromHex(digits);
}

// RFC 8032, section 7.1, TEST 1 to TEST 3.
struct Vector {
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
};
const Vector Rfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

// TEST 1's keys as PEM, written by hand from their DER (PKCS #8 and SubjectPublicKeyInfo).
const QByteArray Rfc8032SecretPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
const QByteArray Rfc8032PublicPem = "-----BEGIN PUBLIC KEY-----\n"
                                    "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
                                    "-----END PUBLIC KEY-----\n";
// The first 16 digits of SHA-256 over TEST 1's public key (Python's hashlib).
const QString Rfc8032KeyId = QStringLiteral("21fe31dfa154a261");

SecretKey MakeKey() {
    QString error;
    std::optional<SecretKey> key = SecretKey::Generate(&error);
    EXPECT_TRUE(key.has_value()) << error.toStdString();
    return *key;
}

Job SampleJob() {
    Job job;
    job.name = QStringLiteral("Widget rev 3");
    job.description = QStringLiteral("released");
    job.savedAt = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), QTimeZone(3600));
    job.savedBy = QStringLiteral("engineer");
    job.sourceFile = QStringLiteral("firmware.hex");
    job.mainRanges = {{0x0000, QByteArray(100, '\x11')}};
    for (const QString& name : JobSettingNames())
        if (name != ChipPasswordSetting())
            job.settings.insert(name, QStringLiteral("0"));
    job.lock = PasswordHash{2, QByteArray(16, 't'), QByteArray(32, 'k')};
    return job;
}

// The format's own recipe: SHA-256 over the canonical form without "digest" and, for a signed
// job, without "signatures".
QString RecipeDigest(const QByteArray& text, QByteArray* content = nullptr) {
    QJsonObject document = QJsonDocument::fromJson(text).object();
    document.remove(QStringLiteral("digest"));
    if (document.value(QStringLiteral("version")).toInt() >= 3)
        document.remove(QStringLiteral("signatures"));
    const QByteArray canonical = CanonicalJson(document).value();
    if (content)
        *content = canonical;
    return QString::fromLatin1(
        QCryptographicHash::hash(canonical, QCryptographicHash::Sha256).toHex());
}

QByteArray Signed(const QByteArray& text, const SecretKey& key) {
    const SignedText s = SignJobText(text, key);
    EXPECT_TRUE(s.error.isEmpty()) << s.error.toStdString();
    return s.text;
}

} // namespace

TEST(Ed25519Test, GivesTheSignaturesOfRfc8032) {
    for (const Vector& v : Rfc8032) {
        SCOPED_TRACE(v.message);
        QString error;
        const std::optional<SecretKey> key = SecretKey::FromSeed(Hex(v.seed), &error);
        ASSERT_TRUE(key.has_value()) << error.toStdString();
        EXPECT_EQ(key->publicKey(), Hex(v.publicKey));
        const QByteArray signature = key->Sign(Hex(v.message));
        EXPECT_EQ(signature, Hex(v.signature));
        EXPECT_TRUE(VerifySignature(Hex(v.publicKey), Hex(v.message), Hex(v.signature)));

        // One bit changed anywhere, or another key, and the signature is not good.
        QByteArray changed = Hex(v.signature);
        changed[10] = static_cast<char>(changed[10] ^ 0x01);
        EXPECT_FALSE(VerifySignature(Hex(v.publicKey), Hex(v.message), changed));
        EXPECT_FALSE(VerifySignature(Hex(v.publicKey), Hex(v.message) + 'x', Hex(v.signature)));
        EXPECT_FALSE(VerifySignature(Hex(Rfc8032[(&v - Rfc8032 + 1) % 3].publicKey), Hex(v.message),
                                     Hex(v.signature)));
        EXPECT_FALSE(VerifySignature(Hex(v.publicKey), Hex(v.message), signature.left(63)));
    }
}

TEST(Ed25519Test, KeysAreOpenSslsPemFilesAndTheirIdsFollowFromThem) {
    QString error;
    const std::optional<PublicKey> rfc =
        PublicKeyFromPem(Rfc8032PublicPem, QStringLiteral("rfc"), &error);
    ASSERT_TRUE(rfc.has_value()) << error.toStdString();
    EXPECT_EQ(rfc->raw, Hex(Rfc8032[0].publicKey));
    EXPECT_EQ(rfc->id, Rfc8032KeyId);
    EXPECT_EQ(KeyId(rfc->raw), Rfc8032KeyId);
    const std::optional<SecretKey> secret = SecretKey::FromPem(Rfc8032SecretPem, &error);
    ASSERT_TRUE(secret.has_value()) << error.toStdString();
    EXPECT_EQ(secret->publicKey(), rfc->raw);
    EXPECT_EQ(secret->id(), Rfc8032KeyId);
    EXPECT_EQ(secret->PublicPem(), Rfc8032PublicPem);
    EXPECT_EQ(secret->Pem(), Rfc8032SecretPem);

    // A new key reads back from the files it writes.
    const SecretKey made = MakeKey();
    EXPECT_NE(made.publicKey(), rfc->raw);
    const std::optional<SecretKey> again = SecretKey::FromPem(made.Pem(), &error);
    ASSERT_TRUE(again.has_value()) << error.toStdString();
    EXPECT_EQ(again->Sign("job"), made.Sign("job"));
    EXPECT_EQ(PublicKeyFromPem(made.PublicPem(), {}, &error)->id, made.id());

    const struct {
        const char* what;
        QByteArray pem;
        const char* why;
    } refused[] = {
        {"an EC key",
         "-----BEGIN PUBLIC KEY-----\n"
         "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEP/x5kIWrBCeP8omVjnSjtrvHPy7r\n"
         "tf1Ak8UK7SToSXSdPZEwCGz2Nb8w6K95VCpKH95/NsIVTY+tBzrUQHuaXA==\n"
         "-----END PUBLIC KEY-----\n",
         "not an Ed25519 key"},
        {"a secret key", Rfc8032SecretPem, "holds no public key"},
        {"text", "ssh-ed25519 AAAA engineer@pc\n", "holds no public key"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        error.clear();
        EXPECT_FALSE(PublicKeyFromPem(r.pem, {}, &error));
        EXPECT_TRUE(error.contains(QLatin1String(r.why))) << error.toStdString();
    }
    // A secret key under a passphrase is refused without asking for one.
    const QByteArray encrypted =
        "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
        "MIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAjihZCI98PxygICCAAw\n"
        "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEOSapuDEgw4Iyauv4NaVDyAEQNTy\n"
        "AmyLnraJCcKPBpBgJ7RJv0orNQmFMj/Rg6sAh2kjWULoyrGiVAoA7VtR7kKUb7aE\n"
        "Fcytdjm2BDu3NtHcLbg=\n"
        "-----END ENCRYPTED PRIVATE KEY-----\n";
    EXPECT_FALSE(SecretKey::FromPem(encrypted, &error));
    EXPECT_TRUE(error.contains("without a passphrase")) << error.toStdString();
    EXPECT_FALSE(SecretKey::FromPem(Rfc8032PublicPem, &error));
}

TEST(Ed25519Test, AKeyFolderIsItsPublicKeysByFileName) {
    QTemporaryDir dir;
    const SecretKey a = MakeKey();
    const SecretKey b = MakeKey();
    ASSERT_TRUE(test::WriteFile(dir.filePath("process.engineering.pub"), a.PublicPem()));
    ASSERT_TRUE(test::WriteFile(dir.filePath("qa.pub"), b.PublicPem()));
    ASSERT_TRUE(test::WriteFile(dir.filePath("qa.key"), b.Pem())); // not a .pub: not read
    const KeyFolderRead read = ReadKeyFolder(dir.path());
    ASSERT_TRUE(read.keys.has_value()) << read.error.toStdString();
    ASSERT_EQ(read.keys->keys.size(), 2u);
    EXPECT_EQ(read.keys->find(a.id())->name, "process.engineering");
    EXPECT_EQ(read.keys->find(b.id())->name, "qa");
    EXPECT_EQ(read.keys->find(b.id())->raw, b.publicKey());
    EXPECT_EQ(read.keys->find(QStringLiteral("0123456789abcdef")), nullptr);

    // One key under two names, or a file that holds none, and the folder is not taken.
    ASSERT_TRUE(test::WriteFile(dir.filePath("qa-copy.pub"), b.PublicPem()));
    KeyFolderRead twice = ReadKeyFolder(dir.path());
    EXPECT_FALSE(twice.keys);
    EXPECT_TRUE(twice.error.contains("hold one key")) << twice.error.toStdString();
    ASSERT_TRUE(QFile::remove(dir.filePath("qa-copy.pub")));
    ASSERT_TRUE(test::WriteFile(dir.filePath("broken.pub"), "-----BEGIN PUBLIC KEY-----\n"));
    const KeyFolderRead broken = ReadKeyFolder(dir.path());
    EXPECT_FALSE(broken.keys);
    EXPECT_TRUE(broken.error.contains("broken.pub")) << broken.error.toStdString();
    EXPECT_FALSE(ReadKeyFolder(dir.filePath("none")).keys);
}

// The first signature raises the job to the signed version (its digest changes once); a second
// key adds its signature over the same content and the digest stays. Every signature covers
// everything else in the file, lock and confirmation included.
TEST(JobSigningTest, TheFirstSignatureRaisesTheVersionASecondKeepsTheDigest) {
    const SerializedJob unsigned_ = SerializeJob(SampleJob());
    // An unsigned job is sealed as before signatures existed.
    EXPECT_EQ(unsigned_.digest, RecipeDigest(unsigned_.text));
    EXPECT_EQ(QJsonDocument::fromJson(unsigned_.text)["version"].toInt(), 1);

    const SecretKey engineering = MakeKey();
    const SecretKey qa = MakeKey();
    const SignedText first = SignJobText(unsigned_.text, engineering);
    ASSERT_TRUE(first.error.isEmpty()) << first.error.toStdString();
    EXPECT_EQ(first.previousDigest, unsigned_.digest);
    EXPECT_EQ(first.previousVersion, 1);
    EXPECT_EQ(first.signatures, 1);
    QByteArray content;
    EXPECT_EQ(first.digest, RecipeDigest(first.text, &content));
    EXPECT_NE(first.digest, unsigned_.digest);
    const QJsonObject document = QJsonDocument::fromJson(first.text).object();
    EXPECT_EQ(document["version"].toInt(), 3);
    const QJsonArray signatures = document["signatures"].toArray();
    ASSERT_EQ(signatures.size(), 1);
    EXPECT_EQ(signatures[0]["key"].toString(), engineering.id());
    EXPECT_TRUE(
        VerifySignature(engineering.publicKey(), content,
                        QByteArray::fromHex(signatures[0]["signature"].toString().toLatin1())));
    EXPECT_TRUE(content.contains("\"operator\":{\"confirmDigest\":false,\"lock\":{"));

    const SignedText second = SignJobText(first.text, qa);
    ASSERT_TRUE(second.error.isEmpty()) << second.error.toStdString();
    EXPECT_EQ(second.digest, first.digest);
    EXPECT_EQ(second.signatures, 2);
    const JobReadResult read = ParseJob(second.text);
    ASSERT_TRUE(read.ok()) << read.message("x").toStdString();
    EXPECT_EQ(read.content, content);
    ASSERT_EQ(read.job.signatures.size(), 2u);
    EXPECT_EQ(read.job.signatures[1].keyId, qa.id());
    // The written job carries its signatures through the program's own writer as they are.
    EXPECT_EQ(ParseJob(SerializeJob(read.job).text).job.signatures, read.job.signatures);

    const SignedText again = SignJobText(second.text, engineering);
    EXPECT_TRUE(again.error.contains("signed by key " + engineering.id() + " already"))
        << again.error.toStdString();
    EXPECT_TRUE(SignJobText("{}", qa).error.contains("is not a job file"));
}

// Each signature for what it is: without keys by id only; with keys good, by an unknown key,
// revoked or not matching; none of it refuses a job unless signatures are required.
TEST(JobSigningTest, EachSignatureIsJudgedAndShownForWhatItIs) {
    const SecretKey engineering = MakeKey();
    const SecretKey stranger = MakeKey();
    const SecretKey former = MakeKey();
    const QByteArray text =
        Signed(Signed(Signed(SerializeJob(SampleJob()).text, engineering), stranger), former);
    JobReadResult read = ParseJob(text);
    ASSERT_TRUE(read.ok());

    const SignatureVerdict unchecked = JudgeSignatures(read, {});
    EXPECT_EQ(unchecked.signers(), (QStringList{"key " + engineering.id(), "key " + stranger.id(),
                                                "key " + former.id()}));
    EXPECT_EQ(unchecked.keyIds(), (QStringList{engineering.id(), stranger.id(), former.id()}));
    EXPECT_FALSE(unchecked.refusal);

    SignatureRules rules;
    rules.checked = true;
    rules.trusted.folder = QStringLiteral("/etc/corvex-programmer/keys");
    rules.trusted.keys = {{"eng", engineering.id(), engineering.publicKey()},
                          {"former", former.id(), former.publicKey()}};
    rules.revoked = {former.id()};
    const SignatureVerdict checked = JudgeSignatures(read, rules);
    EXPECT_EQ(checked.signers(), (QStringList{"eng (key " + engineering.id() + ")",
                                              "key " + stranger.id() + " (not a trusted key)",
                                              "key " + former.id() + " (revoked)"}));
    EXPECT_EQ(checked.keyIds(), QStringList{engineering.id()});
    EXPECT_FALSE(checked.refusal);

    // The same signatures over other content do not match it.
    read.content += ' ';
    EXPECT_EQ(JudgeSignatures(read, rules).checks[0].shown(),
              "key " + engineering.id() + " (the signature does not match the job)");
}
