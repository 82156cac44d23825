// Against a real gnome-keyring Secret Service in a private D-Bus session
// (tests/support/with-keyring.sh starts it). The test that locks the keyring
// unlocks it again when it ends, for the tests that run after it.

#include "core/system/ApiKeyCache.h"
#include "core/system/KeychainManager.h"
#include "platform/QtKeychainSecretStore.h"
#include "platform/SettingsStore.h"

#include "support/LogCapture.h"
#include "support/RealKeyring.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorotask.h>

#include <thread>

using namespace parlen;

namespace {

const QString service = QStringLiteral("app.parlen.test");

using test::itemCount;

class RealKeyring : public test::RealKeyringFixture {
protected:
    QtKeychainSecretStore store;
};

} // namespace

TEST_F(RealKeyring, WriteReadReplaceRemove)
{
    const QString account = QStringLiteral("round-trip");
    EXPECT_EQ(store.read(service, account).status, SecretStatus::notFound);

    const QByteArray binary("\x00\x01\xff key \xc3\xa9", 10);
    ASSERT_EQ(store.write(service, account, binary).status, SecretStatus::ok);
    SecretResult read = store.read(service, account);
    EXPECT_EQ(read.status, SecretStatus::ok);
    EXPECT_EQ(read.data, binary);

    ASSERT_EQ(store.write(service, account, "second").status, SecretStatus::ok);
    EXPECT_EQ(store.read(service, account).data, QByteArray("second"));
    EXPECT_EQ(itemCount(service, account), std::make_pair(1, 0)) << "a save replaces the item in place";

    ASSERT_EQ(store.write(service, account, QByteArray()).status, SecretStatus::ok);
    read = store.read(service, account);
    EXPECT_EQ(read.status, SecretStatus::ok);
    EXPECT_TRUE(read.data.isEmpty());

    EXPECT_EQ(store.remove(service, account).status, SecretStatus::ok);
    EXPECT_EQ(store.read(service, account).status, SecretStatus::notFound);
    EXPECT_EQ(itemCount(service, account), std::make_pair(0, 0));
}

TEST_F(RealKeyring, CallsFromWorkerThreadsAndTheMainThreadMix)
{
    ASSERT_EQ(store.write(service, QStringLiteral("threads"), "from main").status, SecretStatus::ok);

    auto pooled = QtConcurrent::run([this] { return store.read(service, QStringLiteral("threads")); });
    SecretResult fromPlainThread;
    std::thread plain([&] { fromPlainThread = store.read(service, QStringLiteral("threads")); });
    const SecretResult fromMain = store.read(service, QStringLiteral("threads"));
    plain.join();
    pooled.waitForFinished();

    for (const SecretResult& result : { fromMain, fromPlainThread, pooled.result() }) {
        EXPECT_EQ(result.status, SecretStatus::ok);
        EXPECT_EQ(result.data, QByteArray("from main"));
    }
    store.remove(service, QStringLiteral("threads"));
}

TEST_F(RealKeyring, KeychainManagerStoresApiKeys)
{
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults(defaults);
    ScopedInstall<SecretStore> installStore(store);
    test::LogCapture logs;
    KeychainManager keychain;

    const QString key = QStringLiteral("sk-test-ÁČŘ-1234567890");
    EXPECT_EQ(keychain.loadResult(KeychainManager::sonioxAccount).status, SecretStatus::notFound);
    EXPECT_FALSE(keychain.load(KeychainManager::sonioxAccount).has_value());
    ASSERT_TRUE(keychain.save(KeychainManager::sonioxAccount, key));
    EXPECT_EQ(keychain.load(KeychainManager::sonioxAccount), key);
    ASSERT_TRUE(keychain.save(KeychainManager::sonioxAccount, QString()));
    EXPECT_EQ(keychain.load(KeychainManager::sonioxAccount), QString());
    EXPECT_EQ(itemCount(KeychainManager::serviceName, KeychainManager::sonioxAccount), std::make_pair(1, 0));
    keychain.remove(KeychainManager::sonioxAccount);
    EXPECT_EQ(keychain.loadResult(KeychainManager::sonioxAccount).status, SecretStatus::notFound);

    for (const QString& line : logs.messages())
        EXPECT_FALSE(line.contains(QStringLiteral("sk-test"))) << line.toStdString();
}

// A key an older version left in the settings, moved at the start while the keyring does not answer: the start
// returns at once and runs no event inside it, the interface keeps running its events, and once the keyring
// answers the key is in it and gone from the settings; a read made meanwhile finds it.
TEST_F(RealKeyring, ALegacyKeyMovesWithoutHoldingUpTheInterface)
{
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults(defaults);
    ScopedInstall<SecretStore> installStore(store);
    // A write that times out is no answer: the test then sees the key not moved.
    store.setTimeout(std::chrono::milliseconds(test::eventWaitLimitMs));
    ASSERT_EQ(store.remove(KeychainManager::serviceName, KeychainManager::sonioxAccount).status, SecretStatus::ok);
    defaults.setValue(KeychainManager::legacySonioxKey, QString::fromLatin1(QByteArray("sx-legacy").toBase64()));
    ApiKeyCache keys;

    test::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    int ticks = 0;
    QTimer ticking;
    QObject::connect(&ticking, &QTimer::timeout, [&] { ++ticks; });
    ticking.start(0);
    ASSERT_TRUE(test::waitUntil([&] { return ticks > 0; }));
    const int ticksBefore = ticks;
    std::optional<KeychainManager> keychain;
    keychain.emplace();
    EXPECT_EQ(ticks, ticksBefore) << "no event runs in the middle of the start";
    EXPECT_TRUE(test::waitUntil([&] { return ticks > ticksBefore + 2; }));
    EXPECT_TRUE(stopped.stopped());
    EXPECT_TRUE(KeychainManager::migrating()) << "the move waits for the keyring";
    EXPECT_TRUE(defaults.contains(KeychainManager::legacySonioxKey)) << "not taken out before the keyring stored it";
    // A dictation starting now: its read waits for the keyring, as any read does, and finds the key.
    QCoro::Task<ApiKeyCache::Answer> reading = keys.read(KeychainManager::sonioxAccount);

    stopped.resume();
    ASSERT_TRUE(test::waitUntil([] { return !KeychainManager::migrating(); }));
    EXPECT_EQ(QCoro::waitFor(std::move(reading)).key, QStringLiteral("sx-legacy"));
    EXPECT_EQ(keychain->load(KeychainManager::sonioxAccount), QStringLiteral("sx-legacy"));
    EXPECT_FALSE(defaults.contains(KeychainManager::legacySonioxKey));
    EXPECT_TRUE(defaults.boolean(KeychainManager::migratedFlagKey, false));
    keychain->remove(KeychainManager::sonioxAccount);
}

TEST_F(RealKeyring, ALockedCollectionIsUnavailableNeverNotFound)
{
    struct UnlockAtTheEnd {
        ~UnlockAtTheEnd() { test::unlockLoginCollection(); }
    } unlockAtTheEnd;
    const QString kept = QStringLiteral("kept-while-locked");
    ASSERT_EQ(store.write(service, kept, "old key").status, SecretStatus::ok);

    const QDBusMessage lock = test::lockLoginCollection();
    ASSERT_EQ(lock.type(), QDBusMessage::ReplyMessage) << lock.errorMessage().toStdString();

    struct Case {
        const char* what;
        std::function<SecretResult()> call;
    };
    const Case cases[] = {
        { "read of a stored item", [&] { return store.read(service, kept); } },
        { "read of an item never stored", [&] { return store.read(service, QStringLiteral("never-stored")); } },
        { "write over a stored item", [&] { return store.write(service, kept, "new key"); } },
        { "write of a new item", [&] { return store.write(service, QStringLiteral("new-item"), "x"); } },
        { "remove of a stored item", [&] { return store.remove(service, kept); } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call().status, SecretStatus::unavailable) << c.what;

    // The old item is still there, locked, and was never replaced or deleted.
    EXPECT_EQ(itemCount(service, kept), std::make_pair(0, 1));

    ScopedInstall<SecretStore> installStore(store);
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults(defaults);
    KeychainManager keychain;
    EXPECT_EQ(keychain.loadResult(KeychainManager::openAIAccount).status, SecretStatus::unavailable);
    EXPECT_FALSE(keychain.load(KeychainManager::openAIAccount).has_value());
    EXPECT_FALSE(keychain.save(KeychainManager::openAIAccount, QStringLiteral("sk-new")));
}
