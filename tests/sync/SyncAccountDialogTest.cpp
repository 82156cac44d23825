// The sync set-up dialog: what it refuses before asking the server, what it
// says for each failure (changing nothing), and what a successful connect
// keeps. Pictures for review: PARLEN_SCREENSHOT_DIR=<folder>.

#include "ui/settings/SyncAccountDialog.h"

#include "core/localization/LocalizationManager.h"
#include "core/sync/SyncFieldEncryption.h"
#include "platform/AppShell.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "sync/MemoryCloudDatabase.h"
#include "sync/SyncAccount.h"
#include "sync/SyncKeyTransfer.h"
#include "sync/SyncDevices.h"
#include "support/PromptingKeyring.h"

#include <QLineEdit>

#include <gtest/gtest.h>

namespace parlen {
namespace {

using Call = test::MemoryCloudDatabase::Call;

class SyncAccountDialogTest : public ::testing::Test {
protected:
    std::unique_ptr<SyncAccountDialog> dialog()
    {
        auto made = std::make_unique<SyncAccountDialog>(nullptr, [this](const WebDavAccount& account) {
            accounts.append(account);
            return database;
        });
        QObject::connect(made.get(), &SyncAccountDialog::connected, [this] { ++connects; });
        return made;
    }
    void fill(SyncAccountDialog& d, const QString& server, const QString& passphrase)
    {
        d.serverField()->setText(server);
        d.userField()->setText(QStringLiteral("alice"));
        d.passwordField()->setText(QStringLiteral("app-password"));
        d.passphraseField()->setText(passphrase);
    }
    void connectAndWait(SyncAccountDialog& d)
    {
        d.connectAccount();
        ASSERT_TRUE(test::waitUntil([&] { return !d.isConnecting(); }, 30000));
    }
    QByteArray syncKey() { return keyring.read(SyncFieldEncryption::serviceName, SyncFieldEncryption::keyAccount).data; }

    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    MemorySecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    test::CountingAudioHistory audio;
    ScopedInstall<AudioHistoryService> installAudio { audio };
    std::shared_ptr<test::MemoryCloudDatabase> database = std::make_shared<test::MemoryCloudDatabase>();
    QList<WebDavAccount> accounts;
    int connects = 0;
};

TEST_F(SyncAccountDialogTest, PlainHttpToAnotherHostAndAShortPassphraseAreRefusedBeforeAnyRequest)
{
    auto d = dialog();
    fill(*d, QStringLiteral("http://cloud.example.org/dav"), QStringLiteral("long enough passphrase"));
    d->connectAccount();
    EXPECT_EQ(d->errorText(), L(LocalizedString::syncAddressInsecure));
    fill(*d, QStringLiteral("https://cloud.example.org/dav"), QStringLiteral("short"));
    d->connectAccount();
    EXPECT_EQ(d->errorText(), L(LocalizedString::syncPassphraseTooShort));
    EXPECT_TRUE(accounts.isEmpty());
}

TEST_F(SyncAccountDialogTest, AWrongPassphraseIsSaidPlainlyAndChangesNothing)
{
    // Another device set sync up with its passphrase.
    const QByteArray otherKey(32, 'k');
    database->zones[QStringLiteral("ParlenData")][QString()];
    database->put(QStringLiteral("ParlenData"), QString(), SyncKeyTransfer::fileName,
                  *SyncKeyTransfer::wrap(otherKey, QStringLiteral("the right passphrase")));
    auto d = dialog();
    fill(*d, QStringLiteral("https://cloud.example.org/dav"), QStringLiteral("a wrong passphrase"));
    connectAndWait(*d);
    EXPECT_EQ(d->errorText(), L(LocalizedString::syncPassphraseWrong));
    EXPECT_EQ(connects, 0);
    EXPECT_FALSE(defaults.contains(SyncAccount::serverUrlKey));
    EXPECT_TRUE(syncKey().isEmpty());

    d->passphraseField()->setText(QStringLiteral("the right passphrase"));
    connectAndWait(*d);
    EXPECT_TRUE(d->errorText().isEmpty());
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(syncKey(), otherKey);
    EXPECT_EQ(defaults.string(SyncAccount::serverUrlKey, QString()), QStringLiteral("https://cloud.example.org/dav/"));
    const SyncAccount::Loaded kept = test::awaitTask(SyncAccount::load());
    ASSERT_TRUE(kept.account);
    EXPECT_EQ(kept.account->password, QStringLiteral("app-password"));
    EXPECT_FALSE(defaults.values().contains(QStringLiteral("app-password")));
}

TEST_F(SyncAccountDialogTest, ARefusedLoginOrAnUnreachableServerIsToldApart)
{
    struct Case {
        CloudErrorKind kind;
        LocalizedString text;
    };
    for (const Case& c : { Case { CloudErrorKind::notAuthenticated, LocalizedString::syncErrorAccountUnavailable },
                           Case { CloudErrorKind::unavailable, LocalizedString::syncErrorServerUnavailable } }) {
        database->failures[Call::listZones] = CloudError { c.kind, 0, QStringLiteral("no") };
        auto d = dialog();
        fill(*d, QStringLiteral("https://cloud.example.org/dav/"), QStringLiteral("long enough passphrase"));
        connectAndWait(*d);
        EXPECT_EQ(d->errorText(), L(c.text));
        EXPECT_EQ(connects, 0);
    }
}

TEST_F(SyncAccountDialogTest, Pictures)
{
    const QByteArray folder = qgetenv("PARLEN_SCREENSHOT_DIR");
    QtAppShell shell;
    for (const auto appearance : { AppShell::Appearance::light, AppShell::Appearance::dark }) {
        for (const auto language : { AppLanguage::czech, AppLanguage::english }) {
            shell.setAppearance(appearance);
            LocalizationManager::shared().setCurrentLanguage(language);
            const auto save = [&](const QImage& picture, const QString& state) {
                EXPECT_FALSE(picture.isNull());
                if (!folder.isEmpty())
                    picture.save(QStringLiteral("%1/sync-account%2-%3-%4.png")
                                     .arg(QString::fromLocal8Bit(folder), state,
                                          appearance == AppShell::Appearance::dark ? "dark" : "light",
                                          language == AppLanguage::czech ? "cs" : "en"));
            };
            auto d = dialog();
            fill(*d, QStringLiteral("https://cloud.example.org/remote.php/dav/files/alice/"), QStringLiteral("short"));
            d->connectAccount();
            d->adjustSize();
            save(d->grab().toImage(), QString());

            // Connecting while the keyring asks the user to unlock it.
            test::PromptingKeyring asking;
            ScopedInstall<SecretStore> installAsking { asking };
            auto connecting = dialog();
            fill(*connecting, QStringLiteral("https://cloud.example.org/remote.php/dav/files/alice/"),
                 QStringLiteral("long enough passphrase"));
            connecting->connectAccount();
            ASSERT_TRUE(test::waitUntil([&] { return asking.waiting() > 0; }));
            EXPECT_TRUE(connecting->showsConnecting());
            connecting->adjustSize();
            save(connecting->grab().toImage(), QStringLiteral("-connecting"));
            asking.cancel();
            ASSERT_TRUE(test::waitUntil([&] { return !connecting->isConnecting(); }));
        }
    }
    shell.setAppearance(AppShell::Appearance::light);
}

} // namespace
} // namespace parlen
