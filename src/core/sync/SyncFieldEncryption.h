#pragma once
// Sealing of the history texts that travel to the user's cloud database. The
// sync key (32 random bytes) lives in the keyring under "app.parlen.cloudkit" /
// "cloudkit_encryption_key". A sealed text is the base64 form (standard
// alphabet, padded, no line breaks) of an AES-GCM combined box: 12-byte nonce,
// ciphertext, 16-byte tag.
//
// Key rules: only sealing may create the key, and only when the keyring says
// the item does not exist; a locked or unreachable keyring, or a key that
// cannot be stored, gives no sealed text. Opening never creates or replaces
// the key.
//
// The interface thread awaits the key (`keyAwaited`) and seals and opens with it (`seal`, `open`): nothing there
// waits for the keyring. `encrypt` and `decrypt` ask the keyring themselves and wait for its answer, for the
// program's workers.

#include "base/Registry.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace parlen {

class SyncFieldEncryption {
public:
    static SyncFieldEncryption& shared() { return Registry<SyncFieldEncryption>::get(); }

    static inline const QString serviceName = QStringLiteral("app.parlen.cloudkit");
    static inline const QString keyAccount = QStringLiteral("cloudkit_encryption_key");

    // The sealed text, or nothing when the key cannot be had or stored or sealing fails. Waits for the keyring.
    std::optional<QString> encrypt(const QString& text);
    // The plain text, or nothing for text that is not strict base64, a box
    // shorter than 28 bytes, no readable key, a failed tag check or bytes that
    // are not UTF-8. Waits for the keyring.
    std::optional<QString> decrypt(const QString& text);
    // The key as sealing needs it: read, or made when the keyring says there is none. Waits for the keyring.
    std::optional<QByteArray> keyForSealing();

    // The key for work of the interface thread, with the keyring awaited (the thread goes on with its events and
    // waits in no nested event loop); with `forSealing` made as sealing makes it (see the key rules). Nothing when
    // it cannot be had.
    QCoro::Task<std::optional<QByteArray>> keyAwaited(bool forSealing);
    // `encrypt` and `decrypt` with a key had before (nothing: none could be had): the keyring is not asked.
    static std::optional<QString> seal(const QString& text, const std::optional<QByteArray>& key);
    static std::optional<QString> open(const QString& text, const std::optional<QByteArray>& key);

private:
    std::optional<QByteArray> loadKey();
    // Called only after the keyring reported the item missing.
    std::optional<QByteArray> createKey();
};

// Helpers shared by the sealed-text readers.
namespace text_codec {
// Standard base64 with padding and nothing outside the alphabet.
std::optional<QByteArray> decodeStrictBase64(const QString& text);
// Nothing when `bytes` are not valid UTF-8.
std::optional<QString> decodeStrictUtf8(const QByteArray& bytes);
// Nothing when `text` holds unpaired surrogates.
std::optional<QByteArray> encodeStrictUtf8(const QString& text);
} // namespace text_codec

} // namespace parlen
