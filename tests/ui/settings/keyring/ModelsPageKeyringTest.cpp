// The Models page's key fields against a real gnome-keyring Secret Service in
// a private D-Bus session (tests/support/with-keyring.sh), locked, its unlock
// prompts going to a prompter of the test's own.
#include "ui/settings/ApiSettingsTab.h"

#include "core/system/KeychainManager.h"
#include "platform/QtKeychainSecretStore.h"
#include "ui/settings/SettingsWidgets.h"

#include "../SettingsTestEnvironment.h"
#include "support/LogCapture.h"
#include "support/RealKeyring.h"
#include "support/SilentPrompter.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>

using namespace parlen;

namespace {

class ModelsPageKeyring : public test::RealKeyringFixture {
protected:
    void TearDown() override
    {
        test::unlockLoginCollection();
        keychain.remove(KeychainManager::sonioxAccount);
    }

    // The page opened with `stored` in the keyring, its keys read.
    std::unique_ptr<ApiSettingsTab> openedWith(const QString& stored)
    {
        test::unlockLoginCollection();
        EXPECT_TRUE(keychain.save(KeychainManager::sonioxAccount, stored));
        auto page = std::make_unique<ApiSettingsTab>();
        EXPECT_TRUE(test::waitUntil([&] { return !page->readingKeys(); }));
        EXPECT_EQ(page->transcriptionKeyRow()->key(), stored);
        return page;
    }
    static QLabel* sonioxNotice(const ApiSettingsTab& page) { return page.findChild<QLabel*>(QStringLiteral("sonioxKeyNotice")); }

    test::SettingsTestEnvironment environment;
    // The real keyring in place of the environment's in-memory one.
    test::WatchedKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    KeychainManager keychain;
    ScopedInstall<KeychainManager> installKeychain { keychain };
};

} // namespace

// A key typed while the keyring is locked: with the write's unlock prompt
// cancelled it is not stored, which the page says, its field showing the key
// the keyring still holds; with the password given it is stored.
TEST_F(ModelsPageKeyring, AKeyTheKeyringDidNotTakeIsToldAndTheFieldShowsTheStoredOne)
{
    const std::unique_ptr<ApiSettingsTab> opened = openedWith(QStringLiteral("sx-old"));
    ApiSettingsTab& page = *opened;
    ApiKeyRow* row = page.transcriptionKeyRow();
    QLabel* notice = sonioxNotice(page);
    ASSERT_TRUE(notice);

    test::SilentPrompter prompter;
    ASSERT_TRUE(prompter.registered);
    const QDBusMessage lock = test::lockLoginCollection();
    ASSERT_EQ(lock.type(), QDBusMessage::ReplyMessage) << lock.errorMessage().toStdString();

    prompter.whenShown = [&] { prompter.cancel(); };
    QTest::keyClicks(row->field(), QStringLiteral("-new"));
    page.flushKeys();
    ASSERT_TRUE(test::waitUntil([&] { return !page.writingKeys(); }));
    EXPECT_EQ(prompter.begun, 1) << "the write asked to unlock the keyring";
    EXPECT_EQ(row->key(), QStringLiteral("sx-old")) << "the field shows what the keyring holds";
    EXPECT_TRUE(notice->isVisibleTo(&page));
    EXPECT_EQ(notice->text(), L(LocalizedString::apiKeyNotChanged));
    test::unlockLoginCollection();
    EXPECT_EQ(keychain.load(KeychainManager::sonioxAccount), QStringLiteral("sx-old"));

    // The user types the key again and gives the password this time.
    ASSERT_EQ(test::lockLoginCollection().type(), QDBusMessage::ReplyMessage);
    prompter.whenShown = [&] {
        test::unlockLoginCollection();
        prompter.cancel();
    };
    QTest::keyClicks(row->field(), QStringLiteral("-new"));
    page.flushKeys();
    ASSERT_TRUE(test::waitUntil([&] { return !page.writingKeys(); }));
    EXPECT_EQ(prompter.begun, 2);
    EXPECT_EQ(row->key(), QStringLiteral("sx-old-new"));
    EXPECT_FALSE(notice->isVisibleTo(&page));
    EXPECT_EQ(keychain.load(KeychainManager::sonioxAccount), QStringLiteral("sx-old-new"));
}

// A key typed while the keyring does not answer (its daemon stopped): the
// window goes on meanwhile and tells nothing yet; once the keyring answers
// again the key is stored, which the page shows as any stored key.
TEST_F(ModelsPageKeyring, AKeyWrittenWhileTheKeyringIsStoppedIsStoredOnceItAnswersAndTheWindowGoesOn)
{
    const std::unique_ptr<ApiSettingsTab> opened = openedWith(QStringLiteral("sx-old"));
    ApiSettingsTab& page = *opened;
    ApiKeyRow* row = page.transcriptionKeyRow();
    QLabel* notice = sonioxNotice(page);
    ASSERT_TRUE(notice);
    const int callsBefore = keyring.callsOnInterfaceThread();

    test::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    QTest::keyClicks(row->field(), QStringLiteral("-new"));
    page.flushKeys();
    EXPECT_TRUE(stopped.interfaceGoesOn());
    EXPECT_TRUE(page.writingKeys());
    EXPECT_EQ(row->key(), QStringLiteral("sx-old-new"));
    EXPECT_FALSE(notice->isVisibleTo(&page)) << "nothing is told before the keyring answers";

    stopped.resume();
    ASSERT_TRUE(test::waitUntil([&] { return !page.writingKeys(); }));
    EXPECT_EQ(keyring.callsOnInterfaceThread(), callsBefore) << "the interface never waits for the keyring";
    EXPECT_FALSE(notice->isVisibleTo(&page));
    EXPECT_EQ(row->key(), QStringLiteral("sx-old-new"));
    EXPECT_EQ(keychain.load(KeychainManager::sonioxAccount), QStringLiteral("sx-old-new"));
}

// A keyring stopped for longer than libsecret waits for one answer: the write
// that gave up is tried again while the store still waits, and the key is
// stored once the keyring answers again.
TEST_F(ModelsPageKeyring, AKeyWrittenWhileTheKeyringIsStoppedPastLibsecretsLimitIsStoredOnceItAnswers)
{
    const std::unique_ptr<ApiSettingsTab> opened = openedWith(QStringLiteral("sx-old"));
    ApiSettingsTab& page = *opened;
    ApiKeyRow* row = page.transcriptionKeyRow();
    QLabel* notice = sonioxNotice(page);
    ASSERT_TRUE(notice);
    test::LogCapture log;

    test::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    QTest::keyClicks(row->field(), QStringLiteral("-new"));
    page.flushKeys();
    // The first attempt gives up within libsecret's limit while the keyring stays stopped.
    const QString gaveUp = QStringLiteral("The keyring did not answer in time");
    ASSERT_TRUE(test::waitUntil([&] { return log.contains(gaveUp) || !page.writingKeys(); }, 2 * test::eventWaitLimitMs));
    ASSERT_TRUE(log.contains(gaveUp)) << "the write ended while the keyring was stopped: "
                                      << log.messages().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(page.writingKeys());
    EXPECT_FALSE(notice->isVisibleTo(&page)) << "nothing is told before the keyring answers";

    stopped.resume();
    ASSERT_TRUE(test::waitUntil([&] { return !page.writingKeys(); }, 2 * test::eventWaitLimitMs));
    EXPECT_FALSE(notice->isVisibleTo(&page));
    EXPECT_EQ(row->key(), QStringLiteral("sx-old-new"));
    EXPECT_EQ(keychain.load(KeychainManager::sonioxAccount), QStringLiteral("sx-old-new"));
}
