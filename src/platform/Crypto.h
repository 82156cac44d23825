#pragma once
// Cryptographic primitives on OpenSSL's libcrypto: AES-GCM sealed boxes in
// their combined form (12-byte nonce ‖ ciphertext ‖ 16-byte tag, no associated
// data), boxes sealed to an X25519 public key, HMAC-SHA256, SHA-256, HKDF and
// random bytes from the system's generator.
// All functions are thread-safe and keep no state.

#include <QByteArray>
#include <QString>

#include <optional>

namespace parlen::crypto {

constexpr int aesGcmNonceSize = 12;
constexpr int aesGcmTagSize = 16;
// The shortest combined box: nonce and tag around an empty ciphertext.
constexpr int aesGcmMinimumBoxSize = aesGcmNonceSize + aesGcmTagSize;
constexpr int aes256KeySize = 32;
constexpr int x25519KeySize = 32;
// The shortest box sealed to a public key: the sender's one-time public key
// in front of a combined AES-GCM box around an empty ciphertext.
constexpr int publicKeyBoxMinimumSize = x25519KeySize + aesGcmMinimumBoxSize;

enum class CryptoError {
    invalidKeySize,       // the key is not 16, 24 or 32 bytes long
    invalidParameterSize, // the box is shorter than nonce and tag, or the nonce is not 12 bytes
    authenticationFailure,// the tag does not match: another key or altered bytes
    randomFailure,        // the system's random generator gave nothing
    internalFailure,      // the library refused an operation
};

QString describe(CryptoError error);

// `count` bytes from the operating system's secure generator; nothing on failure.
std::optional<QByteArray> randomBytes(int count);
// A fresh random 256-bit key; nothing on failure.
std::optional<QByteArray> makeAes256Key();

struct SealResult {
    std::optional<QByteArray> box; // nonce ‖ ciphertext ‖ tag
    CryptoError error = CryptoError::internalFailure;
    explicit operator bool() const { return box.has_value(); }
};

struct OpenResult {
    std::optional<QByteArray> plaintext;
    CryptoError error = CryptoError::internalFailure;
    explicit operator bool() const { return plaintext.has_value(); }
};

// Seals `plaintext` under `key` (16, 24 or 32 bytes; AES-128/192/256 by length)
// with a fresh random nonce.
SealResult sealAesGcm(const QByteArray& key, const QByteArray& plaintext);
// Same with a caller-given 12-byte nonce. Only for known-answer checks: a nonce
// must never be used twice with one key.
SealResult sealAesGcmWithNonce(const QByteArray& key, const QByteArray& plaintext, const QByteArray& nonce);
// Opens a combined box; fails with `invalidParameterSize` below 28 bytes and
// with `authenticationFailure` when the tag does not verify.
OpenResult openAesGcm(const QByteArray& key, const QByteArray& box);

// The same, reusing one buffer (large histories: no second copy of the data).
// Sealing: `buffer` holds 12 spare bytes, the plaintext, then 16 spare bytes;
// it becomes the combined box. Opening: `buffer` holds a combined box; on
// success the plaintext stands at `buffer.mid(aesGcmNonceSize, plaintextSize)`.
std::optional<CryptoError> sealAesGcmInPlace(const QByteArray& key, QByteArray& buffer);
std::optional<CryptoError> openAesGcmInPlace(const QByteArray& key, QByteArray& buffer, qsizetype* plaintextSize);

// The X25519 public key (32 bytes) of a private key: any 32 bytes; nothing for another length.
std::optional<QByteArray> x25519PublicKey(const QByteArray& privateKey);
// Seals `plaintext` so that only the holder of the private half of
// `publicKey` (X25519) can open it: a one-time X25519 key pair is made, its
// shared secret with `publicKey` gives an AES-256 key through HKDF-SHA256
// (salt: the one-time public key ‖ `publicKey`), and the box is the one-time
// public key ‖ the combined AES-GCM box under that key. The one-time private
// key is forgotten, so not even the sealer can open the box again.
SealResult sealForPublicKey(const QByteArray& publicKey, const QByteArray& plaintext);
// Opens such a box with the private key; fails with `invalidParameterSize`
// below `publicKeyBoxMinimumSize` bytes and with `authenticationFailure` when
// the box was sealed for another key or altered.
OpenResult openWithPrivateKey(const QByteArray& privateKey, const QByteArray& box);

// HKDF-SHA256 (RFC 5869): `length` bytes from `secret`; nothing when the library fails.
std::optional<QByteArray> hkdfSha256(const QByteArray& secret, const QByteArray& salt, const QByteArray& info, int length);

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);
QByteArray sha256(const QByteArray& data);

// A key of `length` bytes from a passphrase with scrypt, the memory-hard key
// derivation (cost `n`, a power of two; block size `r`; parallelism `p`).
// Nothing for parameters out of reason (n above 2^20, r above 32, p above 16)
// or when the library fails.
std::optional<QByteArray> deriveKeyScrypt(const QByteArray& passphrase, const QByteArray& salt, quint64 n, quint64 r,
                                          quint64 p, int length);

} // namespace parlen::crypto
