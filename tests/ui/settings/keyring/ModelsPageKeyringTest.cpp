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
#include <QTimer>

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

// A key typed just before the page goes (the program quits) while the keyring does not answer: the page goes at
// once and the interface keeps running its events; the key is stored once the keyring answers within the time the
// quit waits for it.
TEST_F(ModelsPageKeyring, AKeyTypedBeforeThePageGoesIsWrittenAfterItWithoutHoldingUpTheInterface)
{
    std::unique_ptr<ApiSettingsTab> page = openedWith(QStringLiteral("sx-old"));
    // A write that times out is no answer: the test sees the interface go on, or the key not stored.
    keyring.setTimeout(std::chrono::milliseconds(test::eventWaitLimitMs));
    QTest::keyClicks(page->transcriptionKeyRow()->field(), QStringLiteral("-new"));
    ASSERT_TRUE(page->writingKeys()) << "the typed key waits for its write";

    test::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    int ticks = 0;
    QTimer ticking;
    QObject::connect(&ticking, &QTimer::timeout, [&] { ++ticks; });
    ticking.start(0);
    page.reset();
    const int ticksAtTheEnd = ticks;
    EXPECT_TRUE(test::waitUntil([&] { return ticks > ticksAtTheEnd + 2; })) << "the interface goes on";
    EXPECT_TRUE(stopped.stopped()) << "the keyring answered nothing meanwhile";
    EXPECT_FALSE(KeychainManager::waitForHandedWrites(std::chrono::milliseconds(0))) << "the write waits for the keyring";

    // The quit waits for the keyring's answer (the time limit generous here: the machine may be busy).
    stopped.resume();
    EXPECT_TRUE(KeychainManager::waitForHandedWrites(std::chrono::milliseconds(test::eventWaitLimitMs)));
    EXPECT_EQ(keychain.load(KeychainManager::sonioxAccount), QStringLiteral("sx-old-new"));
}
