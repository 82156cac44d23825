// The API keys are read from the keyring once and kept, and read again after
// a change: a dictation never waits for the keyring.
#include "core/system/ApiKeyCache.h"

#include "core/system/KeychainManager.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

using namespace parlen;

namespace {

class ApiKeyCacheTest : public ::testing::Test {
protected:
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    MemorySecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    KeychainManager keychain;
    ScopedInstall<KeychainManager> installKeychain { keychain };
    ApiKeyCache cache;

    // Whether the cache holds a key with something in it for `account`, read first unless it is kept.
    bool holdsKey(const QString& account)
    {
        cache.key(account);
        const std::optional<ApiKeyCache::Answer> kept = cache.known(account);
        return kept && kept->present();
    }
};

} // namespace

TEST_F(ApiKeyCacheTest, ReadsEachKeyOnceAndAgainAfterAChange)
{
    ASSERT_TRUE(keychain.save(KeychainManager::openAIAccount, QStringLiteral("sk-one")));
    const int before = keyring.reads;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(cache.key(KeychainManager::openAIAccount), QStringLiteral("sk-one"));
        EXPECT_FALSE(holdsKey(KeychainManager::sonioxAccount));
    }
    EXPECT_EQ(keyring.reads - before, 2) << "one read per account";

    ASSERT_TRUE(keychain.save(KeychainManager::openAIAccount, QStringLiteral("sk-two")));
    EXPECT_EQ(cache.key(KeychainManager::openAIAccount), QStringLiteral("sk-two"));
    keychain.remove(KeychainManager::openAIAccount);
    EXPECT_FALSE(cache.key(KeychainManager::openAIAccount));
    // An empty key (a cleared settings field) counts as none.
    ASSERT_TRUE(keychain.save(KeychainManager::sonioxAccount, QString()));
    EXPECT_FALSE(holdsKey(KeychainManager::sonioxAccount));
}

TEST_F(ApiKeyCacheTest, AKeyringThatCouldNotBeAskedIsAskedAgainAndAKeptKeyOutlivesALock)
{
    ASSERT_TRUE(keychain.save(KeychainManager::openAIAccount, QStringLiteral("sk-one")));
    keyring.locked = true;
    EXPECT_FALSE(cache.key(KeychainManager::openAIAccount));
    keyring.locked = false;
    EXPECT_EQ(cache.key(KeychainManager::openAIAccount), QStringLiteral("sk-one"));
    // Once kept, a keyring that locks meanwhile does not stall or fail a dictation.
    keyring.locked = true;
    EXPECT_EQ(cache.key(KeychainManager::openAIAccount), QStringLiteral("sk-one"));
}

TEST_F(ApiKeyCacheTest, WarmReadsTheServiceKeysAheadOfTheFirstDictation)
{
    ASSERT_TRUE(keychain.save(KeychainManager::sonioxAccount, QStringLiteral("soniox")));
    cache.warm();
    const int reads = keyring.reads;
    EXPECT_TRUE(holdsKey(KeychainManager::sonioxAccount));
    EXPECT_FALSE(holdsKey(KeychainManager::openAIAccount));
    EXPECT_EQ(keyring.reads, reads);
}
