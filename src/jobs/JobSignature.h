// Signed jobs: Ed25519 key pairs, the signatures a job file carries over its content, and how a
// station judges them against the public keys it trusts. The cryptography is OpenSSL's (EVP);
// nothing here computes a signature itself.
//
// A key's id is the first KeyIdDigits hexadecimal digits of the SHA-256 digest of its 32 raw
// public-key bytes. Key files are PEM, as OpenSSL writes them: the secret key as unencrypted
// PKCS #8 ("PRIVATE KEY"), the public key as SubjectPublicKeyInfo ("PUBLIC KEY"), so that
// `openssl pkeyutl -verify -rawin` can check a job's signature without this program.
#pragma once

#include "JobFile.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct evp_pkey_st;

namespace corvex {

inline constexpr int PublicKeyBytes = 32;
// A key file, secret or public, is a few hundred bytes; anything far beyond is not one.
inline constexpr qint64 MaxKeyFileBytes = 64 * 1024;

// The id of a public key given as its raw bytes.
QString KeyId(const QByteArray& publicKey);

// A public key, as a station or the command-line tool knows it: named after its file.
struct PublicKey {
    QString name;
    QString id;
    QByteArray raw; // PublicKeyBytes
};

// A PEM public key; nullopt and the reason when the text holds no Ed25519 public key.
std::optional<PublicKey> PublicKeyFromPem(const QByteArray& pem, const QString& name,
                                          QString* error);
// Whether signature is the key's signature of message.
bool VerifySignature(const QByteArray& publicKey, const QByteArray& message,
                     const QByteArray& signature);

// A secret key, held by OpenSSL (which wipes it when it is freed).
class SecretKey {
public:
    static std::optional<SecretKey> Generate(QString* error);
    static std::optional<SecretKey> FromPem(const QByteArray& pem, QString* error);
    // From the 32-byte seed of RFC 8032 (the test vectors give keys this way).
    static std::optional<SecretKey> FromSeed(const QByteArray& seed, QString* error);

    QByteArray Pem() const;
    QByteArray PublicPem() const;
    const QByteArray& publicKey() const { return m_public; }
    QString id() const { return KeyId(m_public); }
    // The Ed25519 signature of message (SignatureBytes), empty if OpenSSL failed.
    QByteArray Sign(const QByteArray& message) const;

private:
    explicit SecretKey(std::shared_ptr<evp_pkey_st> key);

    std::shared_ptr<evp_pkey_st> m_key;
    QByteArray m_public;
};

// The public keys a station trusts: the .pub files of one folder.
struct KeySet {
    QString folder;
    std::vector<PublicKey> keys;
    const PublicKey* find(const QString& id) const;
};

// Reads a key file; nullopt and the reason when it may not or cannot be read.
using KeyFileReader = std::function<std::optional<QByteArray>(const QString& path, QString* error)>;
struct KeyFolderRead {
    std::optional<KeySet> keys;
    QString error;
};
// Every .pub file of folder, each named after its file without ".pub"; read with read (default:
// as a plain file). A file that holds no Ed25519 public key, or a key found twice, is an error.
KeyFolderRead ReadKeyFolder(const QString& folder, const KeyFileReader& read = {});

// What a job's signatures must be for it to open.
struct SignatureRules {
    // Keys to check against (a station policy, or the tool's --keys): without them a job's
    // signatures are shown by key id and not judged.
    bool checked = false;
    KeySet trusted;
    QSet<QString> revoked;
    // Only signed jobs open, with at least this many good signatures by different keys; every
    // signature must then be good, by a trusted key that is not revoked.
    bool required = false;
    int count = 1;
};

enum class SignatureState { Unchecked, Good, UnknownKey, Revoked, Bad };

struct SignatureCheck {
    QString keyId;
    QString keyName; // the trusted key's name, when there is one
    SignatureState state = SignatureState::Unchecked;
    // "NAME (key ID)" for a good signature; otherwise "key ID", and why it is not good.
    QString shown() const;
};

struct SignatureVerdict {
    std::vector<SignatureCheck> checks;
    // Why the rules refuse the job, naming the policy key of the rule; nullopt when they let it
    // open.
    std::optional<QString> refusal;

    // Every signature, as shown() gives it.
    QStringList signers() const;
    // The keys that signed the job as far as this station can tell, what its records name:
    // those whose signature is good, or, where nothing was checked, every one by its id. A
    // signature that was checked and is not good names nobody.
    QStringList keyIds() const;
};

SignatureVerdict JudgeSignatures(const JobReadResult& read, const SignatureRules& rules);

// Adds the key's signature to the job file text, raising its format version to the signed one
// first (which changes its digest once); the rest of the document stays as it is, so that the
// signatures already there stay good.
struct SignedText {
    QByteArray text;
    QString digest;
    QString previousDigest;
    int previousVersion = 0;
    int signatures = 0;
    QString error; // empty when signed
};
SignedText SignJobText(const QByteArray& text, const SecretKey& key);
// The same for a job text already read: read is what ReadJobFile or ParseJob gave for text.
SignedText SignJobText(const JobReadResult& read, const QByteArray& text, const SecretKey& key);

} // namespace corvex
