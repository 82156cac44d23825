// The history key and the sync key against a real gnome-keyring Secret Service
// in a private D-Bus session (tests/support/with-keyring.sh starts it). The
// test that locks the keyring stands last: it cannot be unlocked again
// without a prompt.

#include "core/CloudKitEncryption.h"
#include "core/EncryptedStorage.h"
#include "platform/Crypto.h"
#include "platform/QtKeychainSecretStore.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QFile>
#include <QTemporaryDir>

using namespace parlen;

namespace {

const QString historyService = QStringLiteral("app.parlen.encryption");
const QString historyAccount = QStringLiteral("history_encryption_key");
const QString syncService = QStringLiteral("app.parlen.cloudkit");
const QString syncAccount = QStringLiteral("cloudkit_encryption_key");

QDBusMessage secretServiceCall(const QString& method, const QVariantList& arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                                                       QStringLiteral("org.freedesktop.Secret.Service"), method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call);
}

// Items the service holds for this service and account: { unlocked, locked }.
std::pair<int, int> itemCount(const QString& serviceName, const QString& account)
{
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QMap<QString, QString> attributes { { QStringLiteral("server"), serviceName }, { QStringLiteral("user"), account } };
    const QDBusMessage reply = secretServiceCall(QStringLiteral("SearchItems"), { QVariant::fromValue(attributes) });
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return { -1, -1 };
    return { int(qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)).size()),
             int(qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).size()) };
}

QList<DictationRecord> someRecords(int n)
{
    QList<DictationRecord> records;
    for (int i = 0; i < n; ++i)
        records.append(DictationRecord(QUuid::createUuid(), QDateTime(QDate(2025, 3, 1), QTime(9, i), Qt::UTC),
                                       QStringLiteral("věta %1").arg(i), QStringLiteral("Věta %1.").arg(i), std::nullopt, 2.0));
    return records;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

class HistoryKeyring : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("PARLEN_KEYRING_SCRATCH"))
            GTEST_SKIP() << "needs the private keyring of tests/support/with-keyring.sh";
    }
    QtKeychainSecretStore keyring;
    ScopedInstall<SecretStore> install { keyring };
    MemoryDefaults defaults;
    ScopedInstall<UserDefaults> installDefaults { defaults };
    // Shared by the tests in order: the last one locks the keyring over what the first stored.
    static QTemporaryDir& folder()
    {
        static QTemporaryDir dir;
        return dir;
    }
    EncryptedStorage storage { folder().path() };
    QString file = folder().filePath(QStringLiteral("history.encrypted"));
};

} // namespace

TEST_F(HistoryKeyring, FirstSaveCreatesTheKeyAndTheFileOpensWithIt)
{
    ASSERT_EQ(keyring.read(historyService, historyAccount).status, SecretStatus::notFound);
    HistoryLoadResult empty = storage.loadHistory();
    EXPECT_FALSE(empty.error);
    EXPECT_EQ(itemCount(historyService, historyAccount), std::make_pair(0, 0)) << "no file, no key made";

    const QList<DictationRecord> records = someRecords(5);
    ASSERT_FALSE(storage.saveHistory(records));
    EXPECT_EQ(itemCount(historyService, historyAccount), std::make_pair(1, 0));
    EXPECT_EQ(keyring.read(historyService, historyAccount).data.size(), 32);
    HistoryLoadResult loaded = storage.loadHistory();
    ASSERT_FALSE(loaded.error);
    EXPECT_EQ(loaded.records, records);

    ASSERT_FALSE(storage.saveHistory(someRecords(6)));
    EXPECT_EQ(itemCount(historyService, historyAccount), std::make_pair(1, 0)) << "one key, reused";
}

TEST_F(HistoryKeyring, SyncKeyIsMadeBySealingOnlyAndOpeningNeverMakesOne)
{
    const QString foreign = QString::fromLatin1(crypto::sealAesGcm(*crypto::makeAes256Key(), "text").box->toBase64());
    EXPECT_FALSE(CloudKitEncryption::shared().decrypt(foreign));
    EXPECT_EQ(itemCount(syncService, syncAccount), std::make_pair(0, 0));

    auto sealed = CloudKitEncryption::shared().encrypt(QStringLiteral("Dobrý den"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(itemCount(syncService, syncAccount), std::make_pair(1, 0));
    EXPECT_EQ(CloudKitEncryption::shared().decrypt(*sealed), QStringLiteral("Dobrý den"));
}

// Last test of the file (see above).
TEST_F(HistoryKeyring, LockedKeyringLeavesKeysAndHistoryAlone)
{
    ASSERT_TRUE(QFile::exists(file));
    const QByteArray fileBefore = readFile(file);
    const QByteArray historyKey = keyring.read(historyService, historyAccount).data;
    const QByteArray syncKey = keyring.read(syncService, syncAccount).data;
    ASSERT_EQ(historyKey.size(), 32);

    const QDBusMessage lock = secretServiceCall(
        QStringLiteral("Lock"), { QVariant::fromValue(QList<QDBusObjectPath> { QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login")) }) });
    ASSERT_EQ(lock.type(), QDBusMessage::ReplyMessage) << lock.errorMessage().toStdString();

    HistoryLoadResult loaded = storage.loadHistory();
    ASSERT_TRUE(loaded.error);
    EXPECT_TRUE(loaded.error->isTransient()) << describe(*loaded.error).toStdString();
    auto saved = storage.saveHistory(someRecords(1));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->isTransient());

    // Without the history file, a locked keyring still makes no new key.
    EncryptedStorage elsewhere(folder().filePath(QStringLiteral("other")));
    auto fresh = elsewhere.saveHistory(someRecords(1));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->isTransient());
    EXPECT_FALSE(QFile::exists(folder().filePath(QStringLiteral("other/history.encrypted"))));

    EXPECT_FALSE(CloudKitEncryption::shared().encrypt(QStringLiteral("private")));

    EXPECT_EQ(readFile(file), fileBefore);
    EXPECT_EQ(itemCount(historyService, historyAccount), std::make_pair(0, 1)) << "still there, locked, not replaced";
    EXPECT_EQ(itemCount(syncService, syncAccount), std::make_pair(0, 1));
}
