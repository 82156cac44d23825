#pragma once
// Sealing of the history texts that travel to the user's cloud database. The
// sync key (32 random bytes) lives in the keyring under "app.parlen.cloudkit" /
// "cloudkit_encryption_key" and is read afresh for every call, or once for a
// batch of texts (`readKey`, then `open` for each). A sealed text
// is the base64 form (standard alphabet, padded, no line breaks) of an AES-GCM
// combined box: 12-byte nonce, ciphertext, 16-byte tag.
//
// Key rules: only sealing may create the key, and only when the keyring says
// the item does not exist; a locked or unreachable keyring, or a key that
// cannot be stored, gives no sealed text. Opening never creates or replaces
// the key. Callable from any thread.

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

    // The sealed text, or nothing when the key cannot be had or stored or sealing fails.
    std::optional<QString> encrypt(const QString& text);
    // The plain text, or nothing for text that is not strict base64, a box
    // shorter than 28 bytes, no readable key, a failed tag check or bytes that
    // are not UTF-8.
    std::optional<QString> decrypt(const QString& text);
    // The key as the keyring holds it now, for opening many texts with `open`; nothing when it cannot be read
    // (it is never made here). On the interface thread the keyring is asked from a thread of its own, and this
    // one waits without an event loop: a keyring call here would run a nested one, in which timers, network
    // replies and finished dictations run in the middle of the caller's work.
    std::optional<QByteArray> readKey();
    // `decrypt` with a key read before: the keyring is not asked.
    static std::optional<QString> open(const QString& text, const std::optional<QByteArray>& key);

    // The key for work of the interface thread, with the keyring awaited (the thread goes on with its events and
    // waits in no nested event loop); with `forSealing` made as sealing makes it (see the key rules). Nothing when
    // it cannot be had.
    QCoro::Task<std::optional<QByteArray>> keyAwaited(bool forSealing);

    // While one is in scope, `encrypt`, `decrypt` and `readKey` on the interface thread use the key it holds (read
    // just before with `keyAwaited`; nothing inside: none to be had now) and never ask the keyring. Made with
    // nothing at all it holds nothing. Interface thread only.
    class Held {
    public:
        explicit Held(std::optional<std::optional<QByteArray>> key);
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        std::optional<std::optional<QByteArray>> m_previous;
    };

private:
    // The key a `Held` in scope holds; nothing when none is (or off the interface thread).
    std::optional<std::optional<QByteArray>> heldKey() const;
    std::optional<std::optional<QByteArray>> m_held;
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
