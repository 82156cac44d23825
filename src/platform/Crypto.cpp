#include "platform/Crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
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
