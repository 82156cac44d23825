#include "core/system/KeychainManager.h"

#include "core/system/ApiKeyCache.h"

#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"

#include "support/LogCapture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>

using namespace parlen;

namespace {

class KeychainManagerTest : public ::testing::Test {
protected:
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    MemorySecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    test::LogCapture logs;

    void expectNoKeyInLogs(const QString& key)
    {
        for (const QString& line : logs.messages())
            EXPECT_FALSE(line.contains(key)) << line.toStdString();
    }
};

QString base64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// A keyring whose awaited writes wait until the test lets them through.
struct HeldWrites : MemorySecretStore {
    QPromise<void> release;
    QCoro::Task<SecretResult> writeAwaited(QString service, QString account, QByteArray data) override
    {
        QFuture<void> released = release.future();
        co_await released;
        co_return write(service, account, data);
    }
};

} // namespace

TEST_F(KeychainManagerTest, SaveLoadReplaceRemove)
{
    KeychainManager keychain;
    const QString account = KeychainManager::openAIAccount;
    EXPECT_EQ(keychain.loadResult(account).status, SecretStatus::notFound);
    EXPECT_FALSE(keychain.load(account));

    ASSERT_TRUE(keychain.save(account, QStringLiteral("sk-first")));
    ASSERT_TRUE(keychain.save(account, QStringLiteral("sk-second ÁČ")));
    EXPECT_EQ(keychain.load(account), QStringLiteral("sk-second ÁČ"));
    EXPECT_EQ(keyring.size(), 1u);
    EXPECT_EQ(keyring.removes, 0) << "a save never deletes first";
    EXPECT_TRUE(keyring.contains(QStringLiteral("app.parlen"), QStringLiteral("openai_api_key")));

    ASSERT_TRUE(keychain.save(account, QString()));
    const KeychainManager::LoadResult empty = keychain.loadResult(account);
    EXPECT_EQ(empty.status, SecretStatus::ok);
    EXPECT_EQ(keychain.load(account), QString()) << "an empty item is a key, not a missing one";

    keychain.remove(account);
    EXPECT_EQ(keychain.loadResult(account).status, SecretStatus::notFound);
    keychain.remove(account); // nothing to remove: no failure
    EXPECT_TRUE(logs.messages().isEmpty());
}

TEST_F(KeychainManagerTest, AFailedSaveKeepsTheOldKeyAndIsLoggedWithoutIt)
{
    KeychainManager keychain;
    ASSERT_TRUE(keychain.save(KeychainManager::sonioxAccount, QStringLiteral("old-soniox-key")));
    keyring.failWrites = true;
    EXPECT_FALSE(keychain.save(KeychainManager::sonioxAccount, QStringLiteral("new-soniox-key")));
    keyring.failWrites = false;
    EXPECT_EQ(keychain.load(KeychainManager::sonioxAccount), QStringLiteral("old-soniox-key"));
    ASSERT_EQ(logs.messages().size(), 1);
    EXPECT_TRUE(logs.messages().first().startsWith(QStringLiteral("[KeychainManager] Failed to save key for soniox_api_key: ")));
    expectNoKeyInLogs(QStringLiteral("soniox-key"));
}

TEST_F(KeychainManagerTest, ALockedKeyringIsNotAMissingKey)
{
    KeychainManager keychain;
    ASSERT_TRUE(keychain.save(KeychainManager::anthropicAccount, QStringLiteral("sk-ant")));
    keyring.locked = true;
    const KeychainManager::LoadResult result = keychain.loadResult(KeychainManager::anthropicAccount);
    EXPECT_EQ(result.status, SecretStatus::unavailable);
    EXPECT_FALSE(result.found());
    EXPECT_FALSE(keychain.load(KeychainManager::anthropicAccount));
    EXPECT_FALSE(keychain.save(KeychainManager::anthropicAccount, QStringLiteral("sk-other")));
    keyring.locked = false;
    EXPECT_EQ(keychain.load(KeychainManager::anthropicAccount), QStringLiteral("sk-ant"));
}

TEST_F(KeychainManagerTest, BytesThatAreNotUtf8AreNoKey)
{
    KeychainManager keychain;
    keyring.write(KeychainManager::serviceName, KeychainManager::openAIAccount, QByteArray("\xff\xfe key", 6));
    EXPECT_EQ(keychain.loadResult(KeychainManager::openAIAccount).status, SecretStatus::error);
    EXPECT_FALSE(keychain.load(KeychainManager::openAIAccount));
}

TEST_F(KeychainManagerTest, MigrationMovesValidLegacyKeysOnce)
{
    defaults.setValue(KeychainManager::legacyOpenAIKey, base64("sk-openai-legacy"));
    defaults.setValue(KeychainManager::legacyAnthropicKey, base64("sk-ant-legacy"));
    defaults.setValue(KeychainManager::legacySonioxKey, base64("soniox-legacy ř"));
    {
        KeychainManager keychain;
        EXPECT_EQ(keychain.load(KeychainManager::openAIAccount), QStringLiteral("sk-openai-legacy"));
        EXPECT_EQ(keychain.load(KeychainManager::anthropicAccount), QStringLiteral("sk-ant-legacy"));
        EXPECT_EQ(keychain.load(KeychainManager::sonioxAccount), QStringLiteral("soniox-legacy ř"));
    }
    for (const QString& key : { KeychainManager::legacyOpenAIKey, KeychainManager::legacyAnthropicKey, KeychainManager::legacySonioxKey })
        EXPECT_FALSE(defaults.contains(key)) << key.toStdString();
    EXPECT_EQ(defaults.boolean(KeychainManager::migratedFlagKey), true);
    EXPECT_EQ(logs.messages(), (QStringList { "[KeychainManager] Migrated OpenAI key to Keychain",
                                             "[KeychainManager] Migrated Anthropic key to Keychain",
                                             "[KeychainManager] Migrated Soniox key to Keychain",
                                             "[KeychainManager] Migration from the settings file to the keyring completed" }));

    // The next start does nothing, even with a value under a legacy key again.
    defaults.setValue(KeychainManager::legacyOpenAIKey, base64("sk-other"));
    const int writes = keyring.writes;
    KeychainManager again;
    EXPECT_EQ(keyring.writes, writes);
    EXPECT_EQ(again.load(KeychainManager::openAIAccount), QStringLiteral("sk-openai-legacy"));
}

TEST_F(KeychainManagerTest, MigrationSkipsUnusableValuesAndRetriesFailedSaves)
{
    struct Case {
        const char* what;
        QVariant stored;
    };
    const Case unusable[] = {
        { "not base64", QStringLiteral("sk-not*base64!") },
        { "empty after decoding", QString() },
        { "not UTF-8", base64(QByteArray("\xff\xfe", 2)) },
        { "not text", QVariant(42) },
    };
    for (const Case& c : unusable) {
        MemoryDefaults fresh;
        ScopedInstall<SettingsStore> install(fresh);
        fresh.setValue(KeychainManager::legacyOpenAIKey, c.stored);
        KeychainManager keychain;
        EXPECT_EQ(fresh.value(KeychainManager::legacyOpenAIKey), c.stored) << c.what << ": left where it was";
        EXPECT_FALSE(keychain.load(KeychainManager::openAIAccount)) << c.what;
        EXPECT_EQ(fresh.boolean(KeychainManager::migratedFlagKey), true) << c.what;
    }
    EXPECT_EQ(keyring.writes, 0);
    logs.clear();

    // A keyring that refuses the save: the key stays and the move is tried again next time.
    defaults.setValue(KeychainManager::legacySonioxKey, base64("soniox-legacy"));
    keyring.locked = true;
    { KeychainManager keychain; }
    EXPECT_TRUE(defaults.contains(KeychainManager::legacySonioxKey));
    EXPECT_FALSE(defaults.contains(KeychainManager::migratedFlagKey));
    keyring.locked = false;
    KeychainManager nextStart;
    EXPECT_EQ(nextStart.load(KeychainManager::sonioxAccount), QStringLiteral("soniox-legacy"));
    EXPECT_FALSE(defaults.contains(KeychainManager::legacySonioxKey));
    EXPECT_EQ(defaults.boolean(KeychainManager::migratedFlagKey), true);
    expectNoKeyInLogs(QStringLiteral("soniox-legacy"));
}

TEST_F(KeychainManagerTest, KeysAreTrimmedOnSaveAndLoadAndControlCharactersAreRefused)
{
    KeychainManager keychain;
    const QString account = KeychainManager::anthropicAccount;
    // A pasted key with a line break and blanks around it.
    ASSERT_TRUE(keychain.save(account, QStringLiteral("  sk-ant-pasted\r\n")));
    EXPECT_EQ(keyring.read(QStringLiteral("app.parlen"), account).data, QByteArray("sk-ant-pasted"));
    EXPECT_EQ(keychain.load(account), QStringLiteral("sk-ant-pasted"));

    // Stored as typed by an older version: read without the blanks.
    keyring.write(QStringLiteral("app.parlen"), account, "\tsk-ant-old \n");
    EXPECT_EQ(keychain.load(account), QStringLiteral("sk-ant-old"));

    // A line break, a NUL or a line separator inside a key: refused with a message, the old key kept.
    for (const QString& bad : { QStringLiteral("sk-ant-a\nb"), QStringLiteral("sk-ant-a") + QChar(0) + QStringLiteral("b"),
                                QStringLiteral("sk-ant-a\u2028b"), QStringLiteral("sk-ant-\x1b[31m") }) {
        EXPECT_TRUE(KeychainManager::keyProblem(bad).has_value());
        EXPECT_FALSE(keychain.save(account, bad));
        EXPECT_EQ(keychain.load(account), QStringLiteral("sk-ant-old"));
    }
    EXPECT_FALSE(KeychainManager::keyProblem(QStringLiteral("sk-ant-api03-AbC_d-9")).has_value());
    EXPECT_FALSE(KeychainManager::keyProblem(QString()).has_value());
    EXPECT_TRUE(logs.contains(QStringLiteral("[KeychainManager] Refused to save the key for anthropic_api_key: it holds control characters")));
    expectNoKeyInLogs(QStringLiteral("sk-ant-a"));
}

// The move awaits the keyring: making the manager returns at once. Until the keyring has stored the key, it stays
// in the settings, and readers find it there.
TEST_F(KeychainManagerTest, MigrationAwaitsTheKeyringAndTheKeyIsReadMeanwhile)
{
    HeldWrites held;
    held.release.start();
    ScopedInstall<SecretStore> installHeld(held);
    defaults.setValue(KeychainManager::legacySonioxKey, base64("soniox-legacy"));
    ApiKeyCache keys;
    std::optional<KeychainManager> keychain;
    keychain.emplace();
    EXPECT_TRUE(KeychainManager::migrating());
    EXPECT_EQ(held.size(), 0u) << "not stored yet";
    EXPECT_TRUE(defaults.contains(KeychainManager::legacySonioxKey));
    EXPECT_EQ(keychain->load(KeychainManager::sonioxAccount), QStringLiteral("soniox-legacy"));
    EXPECT_EQ(keys.key(KeychainManager::sonioxAccount), QStringLiteral("soniox-legacy"));
    EXPECT_EQ(QCoro::waitFor(keys.read(KeychainManager::sonioxAccount)).key, QStringLiteral("soniox-legacy"));
    EXPECT_FALSE(keys.key(KeychainManager::openAIAccount)) << "only the key that is there";

    held.release.finish();
    ASSERT_TRUE(test::waitUntil([] { return !KeychainManager::migrating(); }));
    EXPECT_FALSE(defaults.contains(KeychainManager::legacySonioxKey));
    EXPECT_EQ(held.read(KeychainManager::serviceName, KeychainManager::sonioxAccount).data, QByteArray("soniox-legacy"));
    EXPECT_EQ(keys.key(KeychainManager::sonioxAccount), QStringLiteral("soniox-legacy"));
}
