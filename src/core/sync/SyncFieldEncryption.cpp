#include "core/sync/SyncFieldEncryption.h"

#include "base/Log.h"
#include "platform/Crypto.h"
#include "platform/SecretStore.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <utility>

namespace parlen {

namespace text_codec {

std::optional<QByteArray> decodeStrictBase64(const QString& text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    for (QChar c : text) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' || u == '/'
            || u == '=';
        if (!ok)
            return std::nullopt;
    }
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

std::optional<QString> decodeStrictUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QByteArray> encodeStrictUtf8(const QString& text)
{
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    QByteArray bytes = encoder.encode(text);
    if (encoder.hasError())
        return std::nullopt;
    return bytes;
}

} // namespace text_codec

std::optional<QByteArray> SyncFieldEncryption::loadKey()
{
    const SecretResult result = SecretStore::shared().read(serviceName, keyAccount);
    if (result.status == SecretStatus::ok)
        return result.data;
    return std::nullopt;
}

std::optional<QByteArray> SyncFieldEncryption::createKey()
{
    auto key = crypto::makeAes256Key();
    if (!key)
        return std::nullopt;
    const SecretResult stored = SecretStore::shared().write(serviceName, keyAccount, *key);
    if (stored.status != SecretStatus::ok) {
        log(QStringLiteral("[SyncFieldEncryption] Failed to save key: %1").arg(stored.errorText));
        // A text sealed under a key that was never stored could not be opened anywhere.
        return std::nullopt;
    }
    return key;
}

QCoro::Task<std::optional<QByteArray>> SyncFieldEncryption::keyAwaited(bool forSealing)
{
    SecretStore& store = SecretStore::shared();
    // Named tasks: GCC 12 destroys the temporaries of a co_await expression twice.
    QCoro::Task<SecretResult> reading = store.readAwaited(serviceName, keyAccount);
    const SecretResult read = co_await std::move(reading);
    if (read.status == SecretStatus::ok)
        co_return std::optional<QByteArray>(read.data);
    if (read.status != SecretStatus::notFound || !forSealing)
        co_return std::nullopt;
    const std::optional<QByteArray> made = crypto::makeAes256Key();
    if (!made)
        co_return std::nullopt;
    QCoro::Task<SecretResult> writing = store.writeAwaited(serviceName, keyAccount, *made);
    const SecretResult stored = co_await std::move(writing);
    if (stored.status != SecretStatus::ok) {
        log(QStringLiteral("[SyncFieldEncryption] Failed to save key: %1").arg(stored.errorText));
        // A text sealed under a key that was never stored could not be opened anywhere.
        co_return std::nullopt;
    }
    co_return made;
}

std::optional<QByteArray> SyncFieldEncryption::keyForSealing()
{
    const SecretResult read = SecretStore::shared().read(serviceName, keyAccount);
    if (read.status == SecretStatus::ok)
        return read.data;
    if (read.status == SecretStatus::notFound)
        return createKey();
    return std::nullopt;
}

std::optional<QString> SyncFieldEncryption::encrypt(const QString& text)
{
    if (!text_codec::encodeStrictUtf8(text))
        return std::nullopt;
    return seal(text, keyForSealing());
}

std::optional<QString> SyncFieldEncryption::seal(const QString& text, const std::optional<QByteArray>& key)
{
    auto bytes = text_codec::encodeStrictUtf8(text);
    if (!bytes || !key)
        return std::nullopt;
    auto sealed = crypto::sealAesGcm(*key, *bytes);
    if (!sealed)
        return std::nullopt;
    return QString::fromLatin1(sealed.box->toBase64());
}

namespace {

// A sealed text's box, or nothing for text that cannot be one.
std::optional<QByteArray> sealedBox(const QString& text)
{
    auto box = text_codec::decodeStrictBase64(text);
    if (!box || box->size() < crypto::aesGcmMinimumBoxSize)
        return std::nullopt;
    return box;
}

std::optional<QString> openBox(const QByteArray& key, const QByteArray& box)
{
    auto opened = crypto::openAesGcm(key, box);
    if (!opened)
        return std::nullopt;
    return text_codec::decodeStrictUtf8(*opened.plaintext);
}

} // namespace

std::optional<QString> SyncFieldEncryption::decrypt(const QString& text)
{
    // Text that cannot be a sealed one is refused before the keyring is asked.
    if (!sealedBox(text))
        return std::nullopt;
    return open(text, loadKey());
}

std::optional<QString> SyncFieldEncryption::open(const QString& text, const std::optional<QByteArray>& key)
{
    const auto box = key ? sealedBox(text) : std::nullopt;
    if (!box)
        return std::nullopt;
    return openBox(*key, *box);
}

} // namespace parlen
