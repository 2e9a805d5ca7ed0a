/*
 * Signs job texts with Ed25519 keys and decides whether the signatures on a job let it open. On
 * the checking side, ReadKeyFolder turns a folder of PEM files into a KeySet, which reaches
 * JudgeSignatures inside the rules; there each signature gets a state first, and a refusal is
 * worked out from those states afterwards. On the signing side, a SecretKey signs the content that
 * ParseJob or JobContent gives, and the finished text is parsed and verified again before it is
 * handed out. Keys are matched by the short id from KeyId, while verification uses the raw key
 * bytes. OpenSSL keeps its errors in a queue per thread, so the helpers here read or empty it to
 * keep an old failure out of a later message.
 */
#include "JobSignature.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace corvex {

namespace {

const QString PublicSuffix = QStringLiteral(".pub");
constexpr int SeedBytes = 32;

// Lets unique_ptr release an OpenSSL key on every return path. SecretKey hands the same deleter to
// its shared_ptr.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL's reason for the last failure, and its queue emptied for the next call.
QString OpenSslError() {
    // The newest entry is taken, and it has to be read before the queue is cleared below. A code
    // of 0 means that the queue was empty.
    const unsigned long code = ERR_peek_last_error();
    char text[256] = {};
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return code != 0 ? QString::fromLatin1(text) : QStringLiteral("OpenSSL gave no reason");
}

// A PEM reader must never ask on the terminal for a passphrase.
int NoPassphrase(char*, int, int, void*) {
    // A negative length tells OpenSSL that there is no passphrase, so reading an encrypted key
    // fails and the caller gets a null key.
    return -1;
}

// The BIO reads straight from the memory of bytes without copying it, so bytes must outlive the
// returned Bio and stay unchanged.
Bio MemoryBio(const QByteArray& bytes) {
    return Bio(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
}

// BIO_get_mem_data only points into the BIO's own buffer, so the bytes are copied out here, before
// the caller's Bio frees them.
QByteArray BioBytes(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, static_cast<qsizetype>(size)) : QByteArray();
}

// Accepts a null key and answers false for it.
bool IsEd25519(const EVP_PKEY* key) {
    return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
}

QByteArray RawPublic(const EVP_PKEY* key) {
    QByteArray raw(PublicKeyBytes, '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes written, which is
    // why it is compared again after the call.
    std::size_t size = PublicKeyBytes;
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) !=
            1 ||
        size != PublicKeyBytes)
        return {};
    return raw;
}

// An empty file is no error here; it fails later, when no key is found in it. error is written
// without a null test, so callers must pass a string.
std::optional<QByteArray> ReadPlainFile(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return std::nullopt;
    }
    // One byte more than the limit is asked for, so that a file of exactly 65536 bytes passes
    // while a longer one yields 65537 bytes and is refused without being read whole.
    QByteArray bytes = file.read(MaxKeyFileBytes + 1);
    if (bytes.size() > MaxKeyFileBytes) {
        *error = QStringLiteral("it is far larger than a key file");
        return std::nullopt;
    }
    return bytes;
}

// An empty text means there is nothing to explain; shown() relies on that to leave out the
// brackets.
QString StateText(SignatureState state) {
    switch (state) {
    case SignatureState::Unchecked:
    case SignatureState::Good:
        return {};
    case SignatureState::UnknownKey:
        return QStringLiteral("not a trusted key");
    case SignatureState::Revoked:
        return QStringLiteral("revoked");
    case SignatureState::Bad:
        return QStringLiteral("the signature does not match the job");
    }
    return {};
}

} // namespace

// Works on the raw key bytes, so a key has the same id whatever its file is called or however its
// PEM text is laid out.
QString KeyId(const QByteArray& publicKey) {
    return ContentDigest(publicKey).left(KeyIdDigits);
}

// The name is only carried along into the result and plays no part in reading the key. error must
// not be null.
std::optional<PublicKey> PublicKeyFromPem(const QByteArray& pem, const QString& name,
                                          QString* error) {
    const Bio bio = MemoryBio(pem);
    const Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
    if (!key) {
        *error = QStringLiteral("it holds no public key (%1)").arg(OpenSslError());
        return std::nullopt;
    }
    // The type has to be tested by itself: an X25519 key also has 32 raw public bytes, so the
    // length check in RawPublic would let it through.
    if (!IsEd25519(key.get())) {
        *error = QStringLiteral("its key is not an Ed25519 key");
        return std::nullopt;
    }
    const QByteArray raw = RawPublic(key.get());
    if (raw.isEmpty()) {
        *error = OpenSslError();
        return std::nullopt;
    }
    return PublicKey{name, KeyId(raw), raw};
}

// The two lengths are checked first because OpenSSL is then given the fixed constants, not the
// sizes of the arrays; a shorter array would be read past its end. A wrong length, a failed setup
// and a mismatch all come back as plain false.
bool VerifySignature(const QByteArray& publicKey, const QByteArray& message,
                     const QByteArray& signature) {
    if (publicKey.size() != PublicKeyBytes || signature.size() != SignatureBytes)
        return false;
    const Pkey key(EVP_PKEY_new_raw_public_key_ex(
        nullptr, "ED25519", nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()),
        PublicKeyBytes));
    const MdCtx ctx(EVP_MD_CTX_new());
    // The chain stops at the first failure, so a null key or context never reaches OpenSSL. No
    // digest is named because Ed25519 does its own hashing over the whole message. Only a result
    // of 1 counts as good, since OpenSSL reports a mismatch as 0 and may report errors as negative
    // numbers.
    const bool good =
        key && ctx &&
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                nullptr) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                         SignatureBytes,
                         reinterpret_cast<const unsigned char*>(message.constData()),
                         static_cast<std::size_t>(message.size())) == 1;
    // A failed check can leave entries in the queue, which OpenSslError would otherwise report as
    // the reason for some later, unrelated failure.
    ERR_clear_error();
    return good;
}

// ---- Secret keys ------------------------------------------------------------------------------

SecretKey::SecretKey(std::shared_ptr<evp_pkey_st> key)
    : m_key(std::move(key)), m_public(RawPublic(m_key.get())) {}

std::optional<SecretKey> SecretKey::Generate(QString* error) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) {
        *error = OpenSslError();
        return std::nullopt;
    }
    // Copies of a SecretKey share this one OpenSSL key, and the last copy frees it. The
    // constructor does not check the key's type, so each factory has to make sure of Ed25519
    // before calling it.
    return SecretKey(std::shared_ptr<evp_pkey_st>(key, PkeyFree()));
}

std::optional<SecretKey> SecretKey::FromPem(const QByteArray& pem, QString* error) {
    const Bio bio = MemoryBio(pem);
    EVP_PKEY* key =
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr;
    if (!key) {
        *error = QStringLiteral("it holds no secret key that can be read without a passphrase "
                                "(%1)")
                     .arg(OpenSslError());
        return std::nullopt;
    }
    // Ownership is taken before the type test, so that the early return below frees a key of
    // another type.
    std::shared_ptr<evp_pkey_st> held(key, PkeyFree());
    if (!IsEd25519(key)) {
        *error = QStringLiteral("its key is not an Ed25519 key");
        return std::nullopt;
    }
    return SecretKey(std::move(held));
}

// A seed of the wrong length never reaches OpenSSL: 31 bytes give a null key at once, and the
// message then names the expected 32 instead of asking OpenSSL for a reason.
std::optional<SecretKey> SecretKey::FromSeed(const QByteArray& seed, QString* error) {
    EVP_PKEY* key = seed.size() == SeedBytes
                        ? EVP_PKEY_new_raw_private_key_ex(
                              nullptr, "ED25519", nullptr,
                              reinterpret_cast<const unsigned char*>(seed.constData()), SeedBytes)
                        : nullptr;
    if (!key) {
        *error = seed.size() == SeedBytes ? OpenSslError()
                                          : QStringLiteral("a seed is %1 bytes").arg(SeedBytes);
        return std::nullopt;
    }
    return SecretKey(std::shared_ptr<evp_pkey_st>(key, PkeyFree()));
}

// The null cipher and passphrase arguments leave the key unencrypted, so whoever holds the
// returned text holds the secret key. Empty on failure.
QByteArray SecretKey::Pem() const {
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), m_key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1)
        return {};
    return BioBytes(bio.get());
}

QByteArray SecretKey::PublicPem() const {
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), m_key.get()) != 1)
        return {};
    return BioBytes(bio.get());
}

// Ed25519 uses no random input, so signing the same message with the same key again gives the same
// bytes. OpenSSL's reason is dropped on failure; an empty result is all the caller learns.
QByteArray SecretKey::Sign(const QByteArray& message) const {
    const MdCtx ctx(EVP_MD_CTX_new());
    QByteArray signature(SignatureBytes, '\0');
    std::size_t size = SignatureBytes;
    const bool signedIt =
        ctx &&
        EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, m_key.get(),
                              nullptr) == 1 &&
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<std::size_t>(message.size())) == 1 &&
        size == SignatureBytes;
    ERR_clear_error();
    return signedIt ? signature : QByteArray();
}

// ---- Trusted keys -----------------------------------------------------------------------------

const PublicKey* KeySet::find(const QString& id) const {
    const auto it = std::ranges::find(keys, id, &PublicKey::id);
    return it == keys.end() ? nullptr : &*it;
}

// All or nothing: the first file that fails ends the read with keys unset, so a caller never works
// with part of a folder. A folder without matching files is no error and gives an empty set.
KeyFolderRead ReadKeyFolder(const QString& folder, const KeyFileReader& read) {
    KeyFolderRead result;
    const QDir dir(folder);
    if (!dir.exists()) {
        result.error = QStringLiteral("the key folder \"%1\" does not exist").arg(folder);
        return result;
    }
    KeySet set;
    set.folder = folder;
    const QStringList files =
        dir.entryList({QStringLiteral("*") + PublicSuffix}, QDir::Files, QDir::Name);
    for (const QString& file : files) {
        const QString path = dir.filePath(file);
        QString why;
        // A given reader replaces ReadPlainFile altogether, including its size limit.
        const std::optional<QByteArray> pem = read ? read(path, &why) : ReadPlainFile(path, &why);
        const std::optional<PublicKey> key =
            pem ? PublicKeyFromPem(*pem, file.chopped(PublicSuffix.size()), &why) : std::nullopt;
        if (!key) {
            result.error = QStringLiteral("the key file \"%1\" cannot be used: %2").arg(path, why);
            return result;
        }
        // Ids have to be unique in the set, because find() stops at the first match and a second
        // key with that id would never be used.
        if (const PublicKey* same = set.find(key->id)) {
            result.error = QStringLiteral("the key files \"%1.pub\" and \"%2\" in \"%3\" hold one "
                                          "key (id %4)")
                               .arg(same->name, file, folder, key->id);
            return result;
        }
        set.keys.push_back(*key);
    }
    result.keys = std::move(set);
    return result;
}

// ---- Judging a job ----------------------------------------------------------------------------

QString SignatureCheck::shown() const {
    // Both values go into one arg() call, which fills the places in a single pass, so a percent
    // sign in a key's file name is not taken for a place to fill.
    if (state == SignatureState::Good)
        return QStringLiteral("%1 (key %2)").arg(keyName, keyId);
    const QString why = StateText(state);
    return why.isEmpty() ? QStringLiteral("key %1").arg(keyId)
                         : QStringLiteral("key %1 (%2)").arg(keyId, why);
}

QStringList SignatureVerdict::signers() const {
    QStringList shown;
    for (const SignatureCheck& c : checks)
        shown << c.shown();
    return shown;
}

QStringList SignatureVerdict::keyIds() const {
    QStringList ids;
    for (const SignatureCheck& c : checks) {
        // JudgeSignatures leaves a state Unchecked only when rules.checked is false, and then for
        // all signatures of the job, so its verdicts never mix the two states accepted here.
        if (c.state == SignatureState::Good || c.state == SignatureState::Unchecked)
            ids << c.keyId;
    }
    return ids;
}

// The states are filled in even when signatures are not required, so that a caller can show them;
// in that case not even a bad signature leads to a refusal.
SignatureVerdict JudgeSignatures(const JobReadResult& read, const SignatureRules& rules) {
    SignatureVerdict verdict;
    for (const JobSignature& s : read.job.signatures) {
        SignatureCheck check{s.keyId, {}, SignatureState::Unchecked};
        if (rules.checked) {
            // The key is looked up before the revoked test, so a revoked key that is still in the
            // folder is shown as Revoked but keeps its name. Revocation comes first, and such a
            // signature is not verified at all.
            const PublicKey* key = rules.trusted.find(s.keyId);
            if (rules.revoked.contains(s.keyId))
                check.state = SignatureState::Revoked;
            else if (!key)
                check.state = SignatureState::UnknownKey;
            else
                check.state = VerifySignature(key->raw, read.content, s.signature)
                                  ? SignatureState::Good
                                  : SignatureState::Bad;
            if (key)
                check.keyName = key->name;
        }
        verdict.checks.push_back(check);
    }
    if (!rules.required)
        return verdict;

    // Tested apart from the count, so an unsigned job is refused even if rules.count is 0.
    if (verdict.checks.empty()) {
        verdict.refusal = QStringLiteral("it is not signed, and only signed jobs run here "
                                         "([Jobs] RequireSigned=true)");
        return verdict;
    }
    // The first signature in file order that is not good decides the refusal; further good ones do
    // not make up for it.
    for (const SignatureCheck& c : verdict.checks) {
        switch (c.state) {
        case SignatureState::Revoked:
            verdict.refusal = QStringLiteral("it is signed by key %1, which is revoked ([Jobs] "
                                             "RevokedKeys)")
                                  .arg(c.keyId);
            return verdict;
        case SignatureState::UnknownKey:
        // Rules that require signatures but check none end here, so a signed job is refused rather
        // than opened unjudged.
        case SignatureState::Unchecked:
            verdict.refusal = QStringLiteral("it is signed by key %1, which is not among the "
                                             "trusted keys in \"%2\" ([Jobs] TrustedKeys)")
                                  .arg(c.keyId, rules.trusted.folder);
            return verdict;
        case SignatureState::Bad:
            verdict.refusal = QStringLiteral("its signature by %1 (key %2) does not match its "
                                             "content: it was changed after it was signed")
                                  .arg(c.keyName, c.keyId);
            return verdict;
        case SignatureState::Good:
            break;
        }
    }
    // Every signature is good and by a key of its own (a file names a key once).
    const int good = static_cast<int>(verdict.checks.size());
    // With count 2 and a single good signature, 1 < 2 gives the refusal "it carries 1 good
    // signature (...), and 2 are needed".
    if (good < rules.count)
        verdict.refusal = QStringLiteral("it carries %1 good signature%2 (%3), and %4 are needed "
                                         "([Jobs] Signatures=%4)")
                              .arg(good)
                              .arg(good == 1 ? QString() : QStringLiteral("s"))
                              .arg(verdict.signers().join(QStringLiteral(", ")))
                              .arg(rules.count);
    return verdict;
}

// ---- Signing ----------------------------------------------------------------------------------

SignedText SignJobText(const QByteArray& text, const SecretKey& key) {
    return SignJobText(ParseJob(text), text, key);
}

// read must come from this very text: the content to sign is taken from read, while the document
// to extend is parsed from text.
SignedText SignJobText(const JobReadResult& read, const QByteArray& text, const SecretKey& key) {
    SignedText result;
    if (!read.ok()) {
        result.error = read.message(QStringLiteral("to be signed"));
        return result;
    }
    const QString id = key.id();
    // Checked before anything is changed, which keeps to the rule that a file names a key once;
    // JudgeSignatures counts on it when it takes the number of signatures for the number of keys.
    if (std::ranges::any_of(read.job.signatures,
                            [&](const JobSignature& s) { return s.keyId == id; })) {
        result.error = QStringLiteral("the job is signed by key %1 already").arg(id);
        return result;
    }
    result.previousDigest = read.digest;
    result.previousVersion = read.version;

    // The JSON document itself is edited, not rebuilt from read.job, so fields that the job reader
    // does not know are kept.
    QJsonObject document = QJsonDocument::fromJson(text).object();
    std::optional<QByteArray> content = read.content;
    // The version is part of the content: raising it gives the content the signature covers.
    if (read.version < JobFormatSignedVersion) {
        // A document already at the signed version skips this step, so its content, and with it
        // the signatures made over it, stays the same.
        document.insert(QStringLiteral("version"), JobFormatSignedVersion);
        content = JobContent(document);
    }
    // Missing content and a failed Sign both end as an empty signature. The return below therefore
    // also guarantees that content has a value where it is dereferenced further down.
    const QByteArray signature = content ? key.Sign(*content) : QByteArray();
    if (signature.isEmpty()) {
        result.error = QStringLiteral("OpenSSL could not sign the job");
        return result;
    }
    // A job without signatures gives an empty array here. It is a copy, so it has to be inserted
    // into the document again after the append.
    QJsonArray signatures = document.value(QStringLiteral("signatures")).toArray();
    signatures.append(
        QJsonObject{{QStringLiteral("key"), id},
                    {QStringLiteral("signature"), QString::fromLatin1(signature.toHex())}});
    document.insert(QStringLiteral("signatures"), signatures);
    // The digest covers the same bytes as the signature. Neither field may be part of the content,
    // or the comparison after reading back would fail.
    document.insert(QStringLiteral("digest"), ContentDigest(*content));
    result.text = QJsonDocument(document).toJson(QJsonDocument::Indented);

    // What is written must be what a station reads: the same content, every signature on it.
    const JobReadResult back = ParseJob(result.text);
    // The order matters: the count is compared before back() is called, and as one signature was
    // just appended, an equal count means the list is not empty. The new signature was appended
    // last, so back() is the one to verify.
    if (!back.ok() || back.content != *content ||
        back.job.signatures.size() != static_cast<std::size_t>(signatures.size()) ||
        !VerifySignature(key.publicKey(), back.content, back.job.signatures.back().signature)) {
        result.error = QStringLiteral("the signed job does not read back as signed (%1)")
                           .arg(back.ok() ? QStringLiteral("its signature does not check")
                                          : back.message(QStringLiteral("signed")));
        // A caller must not be left with a text that failed its check. The new digest and the
        // signature count are only set after this point.
        result.text.clear();
        return result;
    }
    result.digest = back.digest;
    result.signatures = static_cast<int>(back.job.signatures.size());
    return result;
}

} // namespace corvex
