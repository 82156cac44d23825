#include "platform/Crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <limits>
#include <memory>

namespace parlen::crypto {

namespace {

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

const EVP_CIPHER* gcmCipher(int keySize)
{
    switch (keySize) {
    case 16:
        return EVP_aes_128_gcm();
    case 24:
        return EVP_aes_192_gcm();
    case 32:
        return EVP_aes_256_gcm();
    default:
        return nullptr;
    }
}

auto bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

auto bytes(QByteArray& data)
{
    return reinterpret_cast<unsigned char*>(data.data());
}

} // namespace

QString describe(CryptoError error)
{
    switch (error) {
    case CryptoError::invalidKeySize:
        return QStringLiteral("invalid key size");
    case CryptoError::invalidParameterSize:
        return QStringLiteral("invalid parameter size");
    case CryptoError::authenticationFailure:
        return QStringLiteral("authentication failure");
    case CryptoError::randomFailure:
        return QStringLiteral("random number generator failure");
    case CryptoError::internalFailure:
        break;
    }
    return QStringLiteral("cryptographic library failure");
}

std::optional<QByteArray> randomBytes(int count)
{
    if (count < 0)
        return std::nullopt;
    QByteArray data(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(bytes(data), count) != 1)
        return std::nullopt;
    return data;
}

std::optional<QByteArray> makeAes256Key()
{
    return randomBytes(aes256KeySize);
}

namespace {

// Encrypts `length` bytes at `data` in place and writes the tag to `tag`.
std::optional<CryptoError> gcmEncrypt(const QByteArray& key, const unsigned char* nonce, unsigned char* data,
                                      qsizetype length, unsigned char* tag)
{
    const EVP_CIPHER* cipher = gcmCipher(int(key.size()));
    if (!cipher)
        return CryptoError::invalidKeySize;
    if (length > std::numeric_limits<int>::max() - aesGcmMinimumBoxSize)
        return CryptoError::invalidParameterSize;
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        return CryptoError::internalFailure;
    int written = 0;
    int finalLength = 0;
    if (EVP_EncryptInit_ex(context.get(), cipher, nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, aesGcmNonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes(key), nonce) != 1)
        return CryptoError::internalFailure;
    if (length > 0 && EVP_EncryptUpdate(context.get(), data, &written, data, int(length)) != 1)
        return CryptoError::internalFailure;
    if (EVP_EncryptFinal_ex(context.get(), data + written, &finalLength) != 1 || written + finalLength != length
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, aesGcmTagSize, tag) != 1)
        return CryptoError::internalFailure;
    return std::nullopt;
}

// Decrypts `length` bytes at `data` in place after checking them against `tag`.
std::optional<CryptoError> gcmDecrypt(const QByteArray& key, const unsigned char* nonce, unsigned char* data,
                                      qsizetype length, const unsigned char* tagBytes)
{
    const EVP_CIPHER* cipher = gcmCipher(int(key.size()));
    if (!cipher)
        return CryptoError::invalidKeySize;
    if (length > std::numeric_limits<int>::max())
        return CryptoError::invalidParameterSize;
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        return CryptoError::internalFailure;
    // OpenSSL's control call takes a mutable pointer for the tag.
    unsigned char tag[aesGcmTagSize];
    std::memcpy(tag, tagBytes, aesGcmTagSize);
    int written = 0;
    int finalLength = 0;
    if (EVP_DecryptInit_ex(context.get(), cipher, nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, aesGcmNonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes(key), nonce) != 1)
        return CryptoError::internalFailure;
    if (length > 0 && EVP_DecryptUpdate(context.get(), data, &written, data, int(length)) != 1)
        return CryptoError::internalFailure;
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, aesGcmTagSize, tag) != 1)
        return CryptoError::internalFailure;
    if (EVP_DecryptFinal_ex(context.get(), data + written, &finalLength) != 1)
        return CryptoError::authenticationFailure;
    if (written + finalLength != length)
        return CryptoError::internalFailure;
    return std::nullopt;
}

} // namespace

SealResult sealAesGcm(const QByteArray& key, const QByteArray& plaintext)
{
    if (!gcmCipher(int(key.size())))
        return { std::nullopt, CryptoError::invalidKeySize };
    auto nonce = randomBytes(aesGcmNonceSize);
    if (!nonce)
        return { std::nullopt, CryptoError::randomFailure };
    return sealAesGcmWithNonce(key, plaintext, *nonce);
}

SealResult sealAesGcmWithNonce(const QByteArray& key, const QByteArray& plaintext, const QByteArray& nonce)
{
    if (!gcmCipher(int(key.size())))
        return { std::nullopt, CryptoError::invalidKeySize };
    if (nonce.size() != aesGcmNonceSize || plaintext.size() > std::numeric_limits<int>::max() - aesGcmMinimumBoxSize)
        return { std::nullopt, CryptoError::invalidParameterSize };
    QByteArray box(aesGcmMinimumBoxSize + plaintext.size(), Qt::Uninitialized);
    unsigned char* out = bytes(box);
    std::memcpy(out, nonce.constData(), aesGcmNonceSize);
    if (!plaintext.isEmpty())
        std::memcpy(out + aesGcmNonceSize, plaintext.constData(), size_t(plaintext.size()));
    if (auto error = gcmEncrypt(key, out, out + aesGcmNonceSize, plaintext.size(), out + aesGcmNonceSize + plaintext.size()))
        return { std::nullopt, *error };
    return { std::move(box), CryptoError::internalFailure };
}

OpenResult openAesGcm(const QByteArray& key, const QByteArray& box)
{
    QByteArray buffer = box;
    qsizetype length = 0;
    if (auto error = openAesGcmInPlace(key, buffer, &length))
        return { std::nullopt, *error };
    buffer.remove(0, aesGcmNonceSize);
    buffer.truncate(length);
    return { std::move(buffer), CryptoError::internalFailure };
}

std::optional<CryptoError> sealAesGcmInPlace(const QByteArray& key, QByteArray& buffer)
{
    if (!gcmCipher(int(key.size())))
        return CryptoError::invalidKeySize;
    if (buffer.size() < aesGcmMinimumBoxSize)
        return CryptoError::invalidParameterSize;
    auto nonce = randomBytes(aesGcmNonceSize);
    if (!nonce)
        return CryptoError::randomFailure;
    unsigned char* data = bytes(buffer);
    std::memcpy(data, nonce->constData(), aesGcmNonceSize);
    const qsizetype length = buffer.size() - aesGcmMinimumBoxSize;
    return gcmEncrypt(key, data, data + aesGcmNonceSize, length, data + aesGcmNonceSize + length);
}

std::optional<CryptoError> openAesGcmInPlace(const QByteArray& key, QByteArray& buffer, qsizetype* plaintextSize)
{
    if (buffer.size() < aesGcmMinimumBoxSize)
        return CryptoError::invalidParameterSize;
    if (!gcmCipher(int(key.size())))
        return CryptoError::invalidKeySize;
    unsigned char* data = bytes(buffer);
    const qsizetype length = buffer.size() - aesGcmMinimumBoxSize;
    if (auto error = gcmDecrypt(key, data, data + aesGcmNonceSize, length, data + aesGcmNonceSize + length))
        return error;
    *plaintextSize = length;
    return std::nullopt;
}

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter>;

Key x25519PrivateKey(const QByteArray& privateKey)
{
    if (privateKey.size() != x25519KeySize)
        return nullptr;
    return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), size_t(privateKey.size())));
}

std::optional<QByteArray> rawPublicKey(EVP_PKEY* key)
{
    QByteArray publicKey(x25519KeySize, Qt::Uninitialized);
    size_t length = size_t(publicKey.size());
    if (EVP_PKEY_get_raw_public_key(key, bytes(publicKey), &length) != 1 || length != size_t(x25519KeySize))
        return std::nullopt;
    return publicKey;
}

// The AES-256 key of a box: the X25519 shared secret of `ownKey` and
// `peerPublicKey`, through HKDF-SHA256 with both public keys (the one-time
// key's first) as the salt. Nothing when the library refuses the peer's key
// (OpenSSL refuses one that gives an all-zero secret).
std::optional<QByteArray> boxKey(EVP_PKEY* ownKey, const QByteArray& peerPublicKey, const QByteArray& salt)
{
    const Key peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublicKey), size_t(peerPublicKey.size())));
    const KeyContext context(EVP_PKEY_CTX_new(ownKey, nullptr));
    if (!peer || !context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1)
        return std::nullopt;
    QByteArray shared(x25519KeySize, Qt::Uninitialized);
    size_t length = size_t(shared.size());
    if (EVP_PKEY_derive(context.get(), bytes(shared), &length) != 1 || length != size_t(x25519KeySize))
        return std::nullopt;
    return hkdfSha256(shared, salt, QByteArrayLiteral("X25519-HKDF-SHA256-AES-256-GCM box"), aes256KeySize);
}

} // namespace

std::optional<QByteArray> x25519PublicKey(const QByteArray& privateKey)
{
    const Key key = x25519PrivateKey(privateKey);
    if (!key)
        return std::nullopt;
    return rawPublicKey(key.get());
}

SealResult sealForPublicKey(const QByteArray& publicKey, const QByteArray& plaintext)
{
    if (publicKey.size() != x25519KeySize)
        return { std::nullopt, CryptoError::invalidKeySize };
    const std::optional<QByteArray> oneTimePrivate = randomBytes(x25519KeySize);
    if (!oneTimePrivate)
        return { std::nullopt, CryptoError::randomFailure };
    const Key oneTime = x25519PrivateKey(*oneTimePrivate);
    if (!oneTime)
        return { std::nullopt, CryptoError::internalFailure };
    const std::optional<QByteArray> oneTimePublic = rawPublicKey(oneTime.get());
    if (!oneTimePublic)
        return { std::nullopt, CryptoError::internalFailure };
    const std::optional<QByteArray> key = boxKey(oneTime.get(), publicKey, *oneTimePublic + publicKey);
    if (!key)
        return { std::nullopt, CryptoError::internalFailure };
    SealResult sealed = sealAesGcm(*key, plaintext);
    if (sealed.box)
        sealed.box->prepend(*oneTimePublic);
    return sealed;
}

OpenResult openWithPrivateKey(const QByteArray& privateKey, const QByteArray& box)
{
    if (box.size() < publicKeyBoxMinimumSize)
        return { std::nullopt, CryptoError::invalidParameterSize };
    const Key own = x25519PrivateKey(privateKey);
    if (!own)
        return { std::nullopt, CryptoError::invalidKeySize };
    const std::optional<QByteArray> ownPublic = rawPublicKey(own.get());
    if (!ownPublic)
        return { std::nullopt, CryptoError::internalFailure };
    const QByteArray oneTimePublic = box.first(x25519KeySize);
    const std::optional<QByteArray> key = boxKey(own.get(), oneTimePublic, oneTimePublic + *ownPublic);
    if (!key)
        return { std::nullopt, CryptoError::authenticationFailure };
    return openAesGcm(*key, box.sliced(x25519KeySize));
}

std::optional<QByteArray> hkdfSha256(const QByteArray& secret, const QByteArray& salt, const QByteArray& info, int length)
{
    if (length <= 0)
        return std::nullopt;
    const KeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    // An empty salt stands for a zero block, as RFC 5869 says; the library wants a pointer all the same.
    static const unsigned char empty = 0;
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) != 1
        || EVP_PKEY_CTX_set1_hkdf_salt(context.get(), salt.isEmpty() ? &empty : bytes(salt), int(salt.size())) != 1
        || EVP_PKEY_CTX_set1_hkdf_key(context.get(), bytes(secret), int(secret.size())) != 1
        || EVP_PKEY_CTX_add1_hkdf_info(context.get(), bytes(info), int(info.size())) != 1)
        return std::nullopt;
    QByteArray output(length, Qt::Uninitialized);
    size_t written = size_t(length);
    if (EVP_PKEY_derive(context.get(), bytes(output), &written) != 1 || written != size_t(length))
        return std::nullopt;
    return output;
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // OpenSSL reads a null key pointer as "no key"; give it a valid pointer for empty keys.
    static const unsigned char emptyKey = 0;
    const unsigned char* keyBytes = key.isEmpty() ? &emptyKey : bytes(key);
    if (!HMAC(EVP_sha256(), keyBytes, int(key.size()), bytes(data), size_t(data.size()), digest, &length))
        return {};
    return QByteArray(reinterpret_cast<const char*>(digest), int(length));
}

QByteArray sha256(const QByteArray& data)
{
    QByteArray digest(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    SHA256(bytes(data), size_t(data.size()), bytes(digest));
    return digest;
}

std::optional<QByteArray> deriveKeyScrypt(const QByteArray& passphrase, const QByteArray& salt, quint64 n, quint64 r,
                                          quint64 p, int length)
{
    if (n < 2 || (n & (n - 1)) != 0 || n > (1u << 20) || r == 0 || r > 32 || p == 0 || p > 16 || length <= 0)
        return std::nullopt;
    // scrypt needs 128·r·n bytes (and a little more) of memory.
    const quint64 memory = 128 * r * n + 128 * r * p + (1u << 20);
    QByteArray key(length, Qt::Uninitialized);
    if (EVP_PBE_scrypt(passphrase.constData(), size_t(passphrase.size()), reinterpret_cast<const unsigned char*>(salt.constData()),
                       size_t(salt.size()), n, r, p, memory, reinterpret_cast<unsigned char*>(key.data()), size_t(length))
        != 1)
        return std::nullopt;
    return key;
}

} // namespace parlen::crypto
