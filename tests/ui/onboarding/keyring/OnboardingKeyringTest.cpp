// The onboarding's key page against a real gnome-keyring Secret Service in a
// private D-Bus session (tests/support/with-keyring.sh starts it): a typed
// key is stored and found again, and a keyring locked over D-Bus is said
// plainly. Each test starts with the keyring unlocked and leaves it so.
#include "ui/onboarding/OnboardingView.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/AppDelegate.h"
#include "core/system/KeychainManager.h"
#include "core/system/PermissionsManager.h"
#include "platform/QtKeychainSecretStore.h"

#include "support/RealKeyring.h"
#include "support/ShellTestEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

namespace parlen {

namespace {

using namespace test;

class OnboardingKeyring : public RealKeyringFixture, protected ShellTestEnvironment {
protected:
    void SetUp() override
    {
        RealKeyringFixture::SetUp();
        if (IsSkipped())
            return;
        const QDBusMessage open = unlockLoginCollection();
        ASSERT_EQ(open.type(), QDBusMessage::ReplyMessage) << open.errorMessage().toStdString();
    }
    void TearDown() override
    {
        // A test that stops with the keyring locked leaves it open for the next.
        if (!IsSkipped())
            unlockLoginCollection();
    }

    // The real keyring in place of the environment's in-memory one.
    WatchedKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    KeychainManager keychain;
    ScopedInstall<KeychainManager> installKeychain { keychain };
    LocalizationManager localization;
    ScopedInstall<LocalizationManager> installLocalization { localization };
    PermissionsManager permissions;
    ScopedInstall<PermissionsManager> installPermissions { permissions };

    // A view shown on the key page.
    std::unique_ptr<OnboardingView> keyPage()
    {
        auto view = std::make_unique<OnboardingView>();
        view->resize(520, 480);
        view->show();
        while (view->currentPage() < 2)
            view->goToNextPage();
        view->finishTransition();
        return view;
    }
};

} // namespace

TEST_F(OnboardingKeyring, ATypedKeyIsStoredInTheKeyringAndMentionedByItsEndOnReturn)
{
    keychain.remove(KeychainManager::sonioxAccount);
    auto view = keyPage();
    EXPECT_TRUE(view->keyNote().isEmpty());
    view->setSonioxApiKey(QStringLiteral(" sx-real-keyring-5678 "));
    view->continueButton()->click();
    EXPECT_TRUE(test::waitUntil([&] { return view->currentPage() == 3; })) << view->keyNote().toStdString();

    EXPECT_EQ(itemCount(KeychainManager::serviceName, KeychainManager::sonioxAccount), std::make_pair(1, 0));
    // A store of its own reads what the page wrote.
    QtKeychainSecretStore reader;
    const SecretResult read = reader.read(KeychainManager::serviceName, KeychainManager::sonioxAccount);
    EXPECT_EQ(read.status, SecretStatus::ok);
    EXPECT_EQ(QString::fromUtf8(read.data), QStringLiteral("sx-real-keyring-5678"));

    auto again = keyPage();
    EXPECT_TRUE(again->sonioxApiKey().isEmpty()) << "a stored key is never read into the field";
    // Read without holding up the window: the note follows once the keyring answered.
    EXPECT_TRUE(test::waitUntil([&] {
        return again->keyNote() == L(LocalizedString::onboardingKeyStored).arg(QStringLiteral("5678"));
    })) << again->keyNote().toStdString();

    // A second key replaces the first in place.
    again->setSonioxApiKey(QStringLiteral("sx-second-key-9012"));
    again->continueButton()->click();
    EXPECT_TRUE(test::waitUntil([&] { return again->currentPage() == 3; })) << again->keyNote().toStdString();
    EXPECT_EQ(itemCount(KeychainManager::serviceName, KeychainManager::sonioxAccount), std::make_pair(1, 0));
    EXPECT_EQ(keychain.load(KeychainManager::sonioxAccount), QStringLiteral("sx-second-key-9012"));
}

// A key saved while the keyring does not answer (its daemon stopped): the
// window goes on meanwhile and the page waits; once the keyring answers
// again the key is stored and the page moves on.
TEST_F(OnboardingKeyring, AKeySavedWhileTheKeyringIsStoppedMovesOnOnceItAnswersAndTheWindowGoesOn)
{
    keychain.remove(KeychainManager::sonioxAccount);
    auto view = keyPage();
    view->setSonioxApiKey(QStringLiteral("sx-stopped-keyring-4321"));
    const int callsBefore = keyring.callsOnInterfaceThread();

    StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    view->continueButton()->click();
    EXPECT_TRUE(stopped.interfaceGoesOn());
    EXPECT_EQ(view->currentPage(), 2);
    EXPECT_FALSE(view->continueButton()->isEnabled()) << "the key is being stored";

    stopped.resume();
    EXPECT_TRUE(test::waitUntil([&] { return view->currentPage() == 3; })) << view->keyNote().toStdString();
    EXPECT_EQ(keyring.callsOnInterfaceThread(), callsBefore) << "the interface never waits for the keyring";
    EXPECT_EQ(itemCount(KeychainManager::serviceName, KeychainManager::sonioxAccount), std::make_pair(1, 0));
    EXPECT_EQ(keychain.load(KeychainManager::sonioxAccount), QStringLiteral("sx-stopped-keyring-4321"));
}

TEST_F(OnboardingKeyring, ALockedKeyringIsSaidPlainlyAndTheKeyIsNotPassedOver)
{
    ASSERT_TRUE(keychain.save(KeychainManager::sonioxAccount, QStringLiteral("sx-before-the-lock-3456")));
    const QDBusMessage locked = lockLoginCollection();
    ASSERT_EQ(locked.type(), QDBusMessage::ReplyMessage) << locked.errorMessage().toStdString();

    auto view = keyPage();
    EXPECT_TRUE(test::waitUntil([&] { return view->keyNote() == L(LocalizedString::onboardingKeyringUnavailable); }))
        << view->keyNote().toStdString();
    view->setSonioxApiKey(QStringLiteral("sx-while-locked"));
    view->continueButton()->click();
    EXPECT_TRUE(test::waitUntil([&] { return view->keyNote() == L(LocalizedString::onboardingKeySaveFailed); }))
        << view->keyNote().toStdString();
    EXPECT_EQ(view->currentPage(), 2) << "a key that was not stored is not passed over";
    // The locked item is still the one from before.
    EXPECT_EQ(itemCount(KeychainManager::serviceName, KeychainManager::sonioxAccount), std::make_pair(0, 1));

    // Skipping is still open.
    view->skipButton()->click();
    EXPECT_EQ(view->currentPage(), 3);
}

} // namespace parlen
