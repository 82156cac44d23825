#include "platform/Crypto.h"

#include <gtest/gtest.h>

using namespace parlen;

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

struct GcmVector {
    const char* name;
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

// AES-256 cases 13-15 of the GCM specification's test vectors (no associated data).
const GcmVector gcmVectors[] = {
    { "empty", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
      "530f8afbc74536b9a963b4f1c4cb738b" },
    { "one block", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
      "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919" },
    { "four blocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
      "b094dac5d93471bdec1a502270e3cc6c" },
};

} // namespace

TEST(Crypto, AesGcmKnownAnswers)
{
    for (const GcmVector& v : gcmVectors) {
        SCOPED_TRACE(v.name);
        const QByteArray expected = hex(v.nonce) + hex(v.ciphertext) + hex(v.tag);
        auto sealed = crypto::sealAesGcmWithNonce(hex(v.key), hex(v.plaintext), hex(v.nonce));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed.box->toHex(), expected.toHex());
        auto opened = crypto::openAesGcm(hex(v.key), expected);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened.plaintext->toHex(), hex(v.plaintext).toHex());
    }
}

TEST(Crypto, AesGcmRoundTripUsesFreshNonces)
{
    const QByteArray key = *crypto::makeAes256Key();
    ASSERT_EQ(key.size(), 32);
    for (const QByteArray& text : { QByteArray(), QByteArray("x"), QByteArray(100000, 'a') }) {
        auto first = crypto::sealAesGcm(key, text);
        auto second = crypto::sealAesGcm(key, text);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first.box->size(), text.size() + 28);
        EXPECT_NE(first.box->left(12), second.box->left(12));
        EXPECT_EQ(*crypto::openAesGcm(key, *first.box).plaintext, text);
        EXPECT_EQ(*crypto::openAesGcm(key, *second.box).plaintext, text);
    }
}

TEST(Crypto, AesGcmRefusesDamagedBoxesAndWrongKeys)
{
    const QByteArray key = *crypto::makeAes256Key();
    const QByteArray box = *crypto::sealAesGcm(key, "secret history").box;

    struct Case {
        const char* name;
        QByteArray key;
        QByteArray box;
        crypto::CryptoError error;
    };
    QByteArray flippedCipher = box;
    flippedCipher[14] = char(flippedCipher[14] ^ 0x01);
    QByteArray flippedTag = box;
    flippedTag[box.size() - 1] = char(flippedTag[box.size() - 1] ^ 0x80);
    QByteArray flippedNonce = box;
    flippedNonce[0] = char(flippedNonce[0] ^ 0x01);
    const Case cases[] = {
        { "altered ciphertext", key, flippedCipher, crypto::CryptoError::authenticationFailure },
        { "altered tag", key, flippedTag, crypto::CryptoError::authenticationFailure },
        { "altered nonce", key, flippedNonce, crypto::CryptoError::authenticationFailure },
        { "truncated", key, box.left(box.size() - 1), crypto::CryptoError::authenticationFailure },
        { "wrong key", *crypto::makeAes256Key(), box, crypto::CryptoError::authenticationFailure },
        { "27 bytes", key, QByteArray(27, 'x'), crypto::CryptoError::invalidParameterSize },
        { "28 bytes, wrong tag", key, QByteArray(28, 'x'), crypto::CryptoError::authenticationFailure },
        { "short key", key.left(31), box, crypto::CryptoError::invalidKeySize },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = crypto::openAesGcm(c.key, c.box);
        EXPECT_FALSE(opened);
        EXPECT_EQ(opened.error, c.error);
    }
    EXPECT_EQ(crypto::sealAesGcm(QByteArray(31, 'k'), "x").error, crypto::CryptoError::invalidKeySize);
}

TEST(Crypto, HashesMatchPublishedValues)
{
    EXPECT_EQ(crypto::sha256("abc").toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(crypto::sha256("").toHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // RFC 4231 test cases 1 and 2.
    EXPECT_EQ(crypto::hmacSha256(QByteArray(20, '\x0b'), "Hi There").toHex(),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(crypto::hmacSha256("Jefe", "what do ya want for nothing?").toHex(),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, HkdfAndX25519MatchPublishedValues)
{
    // RFC 5869 test cases 1 and 3 (SHA-256).
    EXPECT_EQ(
        crypto::hkdfSha256(QByteArray(22, '\x0b'), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42)->toHex(),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(crypto::hkdfSha256(QByteArray(22, '\x0b'), {}, {}, 42)->toHex(),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // RFC 7748 section 6.1: Alice's and Bob's key pairs.
    EXPECT_EQ(crypto::x25519PublicKey(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))->toHex(),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(crypto::x25519PublicKey(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))->toHex(),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    EXPECT_FALSE(crypto::x25519PublicKey(QByteArray(31, 'k')));
}

TEST(Crypto, ABoxSealedForAPublicKeyOpensOnlyWithItsPrivateKey)
{
    const QByteArray privateKey = *crypto::randomBytes(32);
    const QByteArray publicKey = *crypto::x25519PublicKey(privateKey);
    const QByteArray text = "záznamy, které počkají na klíčenku";
    const QByteArray box = *crypto::sealForPublicKey(publicKey, text).box;
    EXPECT_EQ(box.size(), text.size() + crypto::publicKeyBoxMinimumSize);
    EXPECT_FALSE(box.contains("klíčenku"));
    EXPECT_EQ(*crypto::openWithPrivateKey(privateKey, box).plaintext, text);
    // A fresh one-time key each time.
    const QByteArray again = *crypto::sealForPublicKey(publicKey, text).box;
    EXPECT_NE(again.left(32), box.left(32));
    EXPECT_EQ(*crypto::openWithPrivateKey(privateKey, again).plaintext, text);
    EXPECT_EQ(*crypto::openWithPrivateKey(privateKey, *crypto::sealForPublicKey(publicKey, {}).box).plaintext, QByteArray());

    struct Case {
        const char* name;
        QByteArray key;
        QByteArray box;
        crypto::CryptoError error;
    };
    const auto flipped = [&](qsizetype at) {
        QByteArray altered = box;
        altered[at] = char(altered[at] ^ 0x01);
        return altered;
    };
    const Case cases[] = {
        { "altered one-time key", privateKey, flipped(3), crypto::CryptoError::authenticationFailure },
        { "altered nonce", privateKey, flipped(32), crypto::CryptoError::authenticationFailure },
        { "altered ciphertext", privateKey, flipped(50), crypto::CryptoError::authenticationFailure },
        { "altered tag", privateKey, flipped(box.size() - 1), crypto::CryptoError::authenticationFailure },
        { "another private key", *crypto::randomBytes(32), box, crypto::CryptoError::authenticationFailure },
        { "the public key", publicKey, box, crypto::CryptoError::authenticationFailure },
        { "a one-time key of low order", privateKey, QByteArray(32, '\0') + box.mid(32),
          crypto::CryptoError::authenticationFailure },
        { "59 bytes", privateKey, box.left(59), crypto::CryptoError::invalidParameterSize },
        { "short private key", privateKey.left(31), box, crypto::CryptoError::invalidKeySize },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const crypto::OpenResult opened = crypto::openWithPrivateKey(c.key, c.box);
        EXPECT_FALSE(opened);
        EXPECT_EQ(opened.error, c.error);
    }
    EXPECT_EQ(crypto::sealForPublicKey(publicKey.left(31), text).error, crypto::CryptoError::invalidKeySize);
}
