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
    const EVP_CIPHER* cipher = gcmCipher(int(key.size()));
    if (!cipher)
        return { std::nullopt, CryptoError::invalidKeySize };
    if (nonce.size() != aesGcmNonceSize)
        return { std::nullopt, CryptoError::invalidParameterSize };
    if (plaintext.size() > std::numeric_limits<int>::max() - aesGcmMinimumBoxSize)
        return { std::nullopt, CryptoError::invalidParameterSize };

    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        return { std::nullopt, CryptoError::internalFailure };

    QByteArray box(aesGcmMinimumBoxSize + plaintext.size(), Qt::Uninitialized);
    unsigned char* out = bytes(box);
    std::memcpy(out, nonce.constData(), aesGcmNonceSize);
    int length = 0;
    int finalLength = 0;
    if (EVP_EncryptInit_ex(context.get(), cipher, nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, aesGcmNonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1)
        return { std::nullopt, CryptoError::internalFailure };
    if (!plaintext.isEmpty()
        && EVP_EncryptUpdate(context.get(), out + aesGcmNonceSize, &length, bytes(plaintext), int(plaintext.size())) != 1)
        return { std::nullopt, CryptoError::internalFailure };
    if (EVP_EncryptFinal_ex(context.get(), out + aesGcmNonceSize + length, &finalLength) != 1
        || length + finalLength != plaintext.size()
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, aesGcmTagSize,
                               out + aesGcmNonceSize + plaintext.size())
            != 1)
        return { std::nullopt, CryptoError::internalFailure };
    return { std::move(box), CryptoError::internalFailure };
}

OpenResult openAesGcm(const QByteArray& key, const QByteArray& box)
{
    if (box.size() < aesGcmMinimumBoxSize)
        return { std::nullopt, CryptoError::invalidParameterSize };
    const EVP_CIPHER* cipher = gcmCipher(int(key.size()));
    if (!cipher)
        return { std::nullopt, CryptoError::invalidKeySize };

    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        return { std::nullopt, CryptoError::internalFailure };

    const int cipherLength = int(box.size()) - aesGcmMinimumBoxSize;
    const unsigned char* in = bytes(box);
    // The tag is only read, but OpenSSL's control call takes a mutable pointer.
    unsigned char tag[aesGcmTagSize];
    std::memcpy(tag, in + aesGcmNonceSize + cipherLength, aesGcmTagSize);

    QByteArray plaintext(cipherLength, Qt::Uninitialized);
    int length = 0;
    int finalLength = 0;
    if (EVP_DecryptInit_ex(context.get(), cipher, nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, aesGcmNonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes(key), in) != 1)
        return { std::nullopt, CryptoError::internalFailure };
    if (cipherLength > 0
        && EVP_DecryptUpdate(context.get(), bytes(plaintext), &length, in + aesGcmNonceSize, cipherLength) != 1)
        return { std::nullopt, CryptoError::internalFailure };
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, aesGcmTagSize, tag) != 1)
        return { std::nullopt, CryptoError::internalFailure };
    if (EVP_DecryptFinal_ex(context.get(), bytes(plaintext) + length, &finalLength) != 1)
        return { std::nullopt, CryptoError::authenticationFailure };
    if (length + finalLength != cipherLength)
        return { std::nullopt, CryptoError::internalFailure };
    return { std::move(plaintext), CryptoError::internalFailure };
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

} // namespace parlen::crypto
