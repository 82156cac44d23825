// The wrapped sync key on the server: only the key derivation settings this
// program writes (or the small range around them) are accepted, and the
// derivation never runs on the calling (interface) thread.

#include "sync/SyncKeyTransfer.h"

#include "core/sync/SyncFieldEncryption.h"
#include "platform/SecretStore.h"
#include "sync/MemoryCloudDatabase.h"
#include "sync/SyncDevices.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace parlen {
namespace {

const QString passphrase = QStringLiteral("a long enough passphrase");

// A key file as this program writes it, with other derivation settings put in.
QByteArray keyFileWith(qint64 n, qint64 r, qint64 p)
{
    QJsonObject file = QJsonDocument::fromJson(*SyncKeyTransfer::wrap(QByteArray(32, 'k'), passphrase)).object();
    file[QStringLiteral("n")] = n;
    file[QStringLiteral("r")] = r;
    file[QStringLiteral("p")] = p;
    return QJsonDocument(file).toJson();
}

TEST(SyncKeyTransfer, OnlyTheWrittenDerivationSettingsAreAccepted)
{
    struct Case {
        qint64 n, r, p;
        SyncKeyTransfer::Result expected;
    };
    // What the program writes opens; neighbours inside the documented range are
    // derived (and so only fail to open this key); everything else is refused
    // without being derived, however large.
    const Case cases[] = {
        { 1 << 15, 8, 1, SyncKeyTransfer::Result::joined },
        { 1 << 14, 8, 1, SyncKeyTransfer::Result::wrongPassphrase },
        { 1 << 16, 8, 2, SyncKeyTransfer::Result::wrongPassphrase },
        { 1 << 17, 8, 1, SyncKeyTransfer::Result::unsupportedParameters },
        { 1 << 15, 16, 1, SyncKeyTransfer::Result::unsupportedParameters },
        { 1 << 15, 8, 3, SyncKeyTransfer::Result::unsupportedParameters },
        { 1 << 13, 8, 1, SyncKeyTransfer::Result::unsupportedParameters },
        { 1 << 20, 32, 16, SyncKeyTransfer::Result::unsupportedParameters }, // gigabytes and minutes
        { 0, 8, 1, SyncKeyTransfer::Result::badFile },
    };
    for (const Case& c : cases) {
        SyncKeyTransfer::Result failure = SyncKeyTransfer::Result::joined;
        const auto key = SyncKeyTransfer::unwrap(keyFileWith(c.n, c.r, c.p), passphrase, &failure);
        EXPECT_EQ(key ? SyncKeyTransfer::Result::joined : failure, c.expected) << c.n << " " << c.r << " " << c.p;
    }
}

TEST(SyncKeyTransfer, JoiningDerivesOffTheCallingThreadAndRefusesCostlySettings)
{
    MemorySecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    test::MemoryCloudDatabase database;
    database.zones[QStringLiteral("ParlenData")][QString()];
    database.put(QStringLiteral("ParlenData"), QString(), SyncKeyTransfer::fileName, keyFileWith(1 << 15, 8, 1));

    // The database answers at once: a join that derived on this thread would be finished here.
    auto joining = SyncKeyTransfer::join(database, QStringLiteral("ParlenData"), {}, passphrase);
    EXPECT_FALSE(joining.isReady());
    EXPECT_EQ(test::awaitTask(std::move(joining)).result, SyncKeyTransfer::Result::joined);
    EXPECT_EQ(keyring.read(SyncFieldEncryption::serviceName, SyncFieldEncryption::keyAccount).data, QByteArray(32, 'k'));

    keyring.remove(SyncFieldEncryption::serviceName, SyncFieldEncryption::keyAccount);
    database.put(QStringLiteral("ParlenData"), QString(), SyncKeyTransfer::fileName, keyFileWith(1 << 20, 32, 16));
    const auto refused = test::awaitTask(SyncKeyTransfer::join(database, QStringLiteral("ParlenData"), {}, passphrase));
    EXPECT_EQ(refused.result, SyncKeyTransfer::Result::unsupportedParameters);
    EXPECT_EQ(keyring.read(SyncFieldEncryption::serviceName, SyncFieldEncryption::keyAccount).status, SecretStatus::notFound);
}

} // namespace
} // namespace parlen
