// The sync's account and the set-up dialog against a real gnome-keyring
// Secret Service in a private D-Bus session (tests/support/with-keyring.sh)
// and a real WebDAV server (Apache on loopback), on a private X server
// (tests/support/with-xvfb.sh): with the keyring's daemon stopped or its
// collection locked, the interface thread goes on with its events and takes
// the user's clicks, and the sync runs once the keyring answers.

#include "sync/CloudSyncService.h"
#include "sync/SyncAccount.h"
#include "sync/SyncKeyTransfer.h"
#include "sync/SyncDevices.h"
#include "ui/settings/SyncAccountDialog.h"

#include "base/Json.h"
#include "core/localization/LocalizationManager.h"
#include "core/library/Preset.h"
#include "core/sync/SyncFieldEncryption.h"
#include "platform/WebDavCloudDatabase.h"

#include "support/InputWindow.h"
#include "support/LogCapture.h"
#include "support/RealKeyring.h"
#include "support/SilentPrompter.h"
#include "support/WebDavServer.h"

#include <QLineEdit>
#include <QTimer>

#include <gtest/gtest.h>

namespace parlen {
namespace {

using test::awaitTask;

const QString passphrase = QStringLiteral("correct horse battery");

class SyncKeyring : public test::RealKeyringFixture {
protected:
    void SetUp() override
    {
        RealKeyringFixture::SetUp();
        if (IsSkipped())
            return;
        test::unlockLoginCollection();
        ASSERT_TRUE(server.start()) << server.startError().toStdString();
        defaults.setValue(EncryptedStorage::migrationFlagKey, true);
        state.start();
        ASSERT_TRUE(test::waitUntil([&] { return audio.cleanups == 1; }));
        ticking.callOnTimeout([this] { ++ticks; });
        ticking.start(0);
        ASSERT_TRUE(window.showAndTakeAClick()) << "a window of the program on the X server takes the user's clicks";
    }
    void TearDown() override
    {
        test::unlockLoginCollection();
        keyring.remove(SyncAccount::passwordService, SyncAccount::passwordAccount);
        keyring.remove(SyncFieldEncryption::serviceName, SyncFieldEncryption::keyAccount);
    }

    // An account set up before: its address and user in the settings, its password in the keyring.
    void setUpAccount()
    {
        const WebDavAccount account = server.account();
        defaults.setValue(SyncAccount::serverUrlKey, account.serverUrl.toString());
        defaults.setValue(SyncAccount::userNameKey, account.userName);
        defaults.setValue(CloudSyncService::enabledKey, true);
        ASSERT_EQ(keyring.write(SyncAccount::passwordService, SyncAccount::passwordAccount, account.password.toUtf8()).status,
                  SecretStatus::ok);
    }
    // A preset of the user's own, which a running sync sends.
    Preset addPreset()
    {
        const Preset preset = Preset::make({ .name = QStringLiteral("Můj styl"), .systemPrompt = QStringLiteral("Přepiš.") });
        state.setPresets(state.presets() + QList<Preset> { preset });
        state.flushPendingWrites();
        return preset;
    }
    // The sync as the program starts it: the account from the settings and the keyring.
    void makeSync()
    {
        sync = std::make_unique<CloudSyncService>(CloudSyncService::accountDatabaseFactory(), makeStoreCollections());
        installSync.emplace(*sync);
    }
    QStringList presetsOnServer()
    {
        WebDavCloudDatabase database(server.account());
        const auto listed = awaitTask(database.listRecords(CloudSyncService::zoneName, Preset::recordType));
        QStringList names;
        if (listed.ok())
            for (const CloudEntry& entry : listed.value())
                names.append(entry.name);
        return names;
    }
    // Whether the interface thread goes on while the keyring's call is under way and its daemon does not answer:
    // it runs its own events (a zero timer, a posted call) and takes the user's click on a window of the program,
    // through the X server. A nested event loop of a call that waits on the interface thread runs the first two,
    // not the click: it leaves the user's input for after the call.
    ::testing::AssertionResult interfaceGoesOn(const test::StoppedKeyring& stopped)
    {
        bool clicked = false;
        bool whileAsked = false;
        window.whenClicked = [&] {
            clicked = true;
            whileAsked = stopped.stopped() && keyring.callsUnderWay() > 0;
        };
        window.click();
        const bool arrived = test::waitUntil([&] { return clicked; });
        window.whenClicked = nullptr;
        if (!arrived)
            return ::testing::AssertionFailure() << "the window never took the user's click";
        if (!whileAsked)
            return ::testing::AssertionFailure()
                << "the window took no input while the keyring was asked: the user's click waited for the keyring";
        const int before = ticks;
        if (!test::waitUntil([&] { return ticks > before + 2; }) || !stopped.interfaceGoesOn())
            return ::testing::AssertionFailure() << "the interface thread's own events waited for the keyring";
        return ::testing::AssertionSuccess();
    }

    VirtualClock clock { QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC) };
    ScopedInstall<Clock> installClock { clock };
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    test::WatchedKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    test::CountingAudioHistory audio;
    ScopedInstall<AudioHistoryService> installAudio { audio };
    test::SilentToasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    test::SilentMilestones milestones;
    ScopedInstall<NotificationService> installMilestones { milestones };
    test::QuietShell shell;
    ScopedInstall<AppShell> installShell { shell };
    QTemporaryDir dir;
    EncryptedStorage storage { dir.path() };
    ScopedInstall<EncryptedStorage> installStorage { storage };
    AppState state;
    ScopedInstall<AppState> installState { state };
    test::WebDavServer server;
    test::LogCapture logs;
    QTimer ticking;
    int ticks = 0;
    test::InputWindow window;
    std::unique_ptr<CloudSyncService> sync;
    std::optional<ScopedInstall<CloudSyncEngine>> installSync;
};

// The start-up reads the account's password while the keyring's daemon does not answer: the interface thread goes
// on meanwhile, and the sync starts and sends once the keyring answers.
TEST_F(SyncKeyring, TheSyncStartsOnceTheStoppedKeyringAnswersAndTheInterfaceGoesOnMeanwhile)
{
    setUpAccount();
    const Preset mine = addPreset();
    makeSync();
    const int callsBefore = keyring.callsOnInterfaceThread();
    const int begunBefore = keyring.callsBegun();

    test::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    sync->launch();
    clock.advance(CloudSyncService::startupDelay);
    ASSERT_TRUE(test::waitUntil([&] { return keyring.callsBegun() > begunBefore; })) << "the start reads the password";
    EXPECT_TRUE(interfaceGoesOn(stopped));
    EXPECT_EQ(sync->engine(), nullptr);
    EXPECT_NE(sync->syncStatus(), CloudSyncService::SyncStatus::noAccount) << "nothing is told before the keyring answers";

    stopped.resume();
    ASSERT_TRUE(test::waitUntil([&] { return sync->engine() != nullptr; }));
    awaitTask(sync->syncNow());
    EXPECT_TRUE(presetsOnServer().contains(json::uuidString(mine.id)));
    EXPECT_EQ(keyring.callsOnInterfaceThread(), callsBefore) << "the interface never waits for the keyring";
    EXPECT_FALSE(logs.contains(server.account().password)) << "the password is never logged";
}

// The keyring's daemon stopped for longer than libsecret waits for one answer: the interface goes on while the start's
// read waits, the read gives up while the daemon is stopped, and the sync starts once the keyring goes on, without a
// restart.
TEST_F(SyncKeyring, TheSyncStartsOnceAKeyringStoppedPastLibsecretsLimitGoesOn)
{
    setUpAccount();
    const Preset mine = addPreset();
    makeSync();
    const int callsBefore = keyring.callsOnInterfaceThread();
    const int begunBefore = keyring.callsBegun();

    test::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    sync->launch();
    clock.advance(CloudSyncService::startupDelay);
    ASSERT_TRUE(test::waitUntil([&] { return keyring.callsBegun() > begunBefore; })) << "the start reads the password";
    EXPECT_TRUE(interfaceGoesOn(stopped));
    const QString waiting = QStringLiteral("[CloudSync] The sync account's password could not be read");
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains(waiting); }, 2 * test::eventWaitLimitMs))
        << logs.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(sync->engine(), nullptr);

    stopped.resume();
    ASSERT_TRUE(test::waitUntil([&] { return sync->engine() != nullptr; }, 2 * test::eventWaitLimitMs));
    awaitTask(sync->syncNow());
    EXPECT_TRUE(presetsOnServer().contains(json::uuidString(mine.id)));
    EXPECT_EQ(keyring.callsOnInterfaceThread(), callsBefore) << "the interface never waits for the keyring";
}

// The keyring is locked at the start and its unlock prompt cancelled: the sync has no account. Once the user unlocks
// the keyring (elsewhere), the sync starts and runs against the server, without a restart and without another prompt.
TEST_F(SyncKeyring, ASyncWhoseKeyringIsUnlockedAfterTheStartRunsWithoutARestart)
{
    setUpAccount();
    const Preset mine = addPreset();
    makeSync();
    test::SilentPrompter prompter;
    ASSERT_TRUE(prompter.registered);
    prompter.whenShown = [&] { prompter.cancel(); };
    const QDBusMessage lock = test::lockLoginCollection();
    ASSERT_EQ(lock.type(), QDBusMessage::ReplyMessage) << lock.errorMessage().toStdString();

    sync->launch();
    clock.advance(CloudSyncService::startupDelay);
    ASSERT_TRUE(test::waitUntil([&] { return sync->syncStatus() == CloudSyncService::SyncStatus::noAccount; }));
    EXPECT_EQ(sync->engine(), nullptr);
    EXPECT_EQ(prompter.begun, 1);
    // Time passes and other work asks the keyring meanwhile: it stays locked, the sync waits, nothing prompts again.
    clock.advance(CloudSyncService::periodicFetchInterval);
    EXPECT_EQ(keyring.read(SyncAccount::passwordService, SyncAccount::passwordAccount).status, SecretStatus::unavailable);
    EXPECT_EQ(sync->engine(), nullptr);

    const QDBusMessage unlock = test::unlockLoginCollection();
    ASSERT_EQ(unlock.type(), QDBusMessage::ReplyMessage) << unlock.errorMessage().toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return sync->engine() != nullptr; })) << "the sync starts once the keyring is open";
    awaitTask(sync->syncNow());
    EXPECT_TRUE(presetsOnServer().contains(json::uuidString(mine.id)));
    EXPECT_NE(sync->syncStatus(), CloudSyncService::SyncStatus::noAccount);
    EXPECT_EQ(prompter.begun, 1) << "the user was asked once";
}

// The dialog's Connect while the keyring's daemon does not answer: the window goes on and shows that it is
// connecting; once the keyring answers, the account and the sync key are stored and the dialog is done.
TEST_F(SyncKeyring, TheDialogsConnectWaitsForTheStoppedKeyringAndStoresTheAccountOnceItAnswers)
{
    SyncAccountDialog dialog;
    int connected = 0;
    QObject::connect(&dialog, &SyncAccountDialog::connected, [&] { ++connected; });
    const WebDavAccount account = server.account();
    dialog.serverField()->setText(account.serverUrl.toString());
    dialog.userField()->setText(account.userName);
    dialog.passwordField()->setText(account.password);
    dialog.passphraseField()->setText(passphrase);
    const int callsBefore = keyring.callsOnInterfaceThread();
    const int begunBefore = keyring.callsBegun();

    test::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    dialog.connectAccount();
    ASSERT_TRUE(test::waitUntil([&] { return keyring.callsBegun() > begunBefore; })) << "the sync key is read";
    EXPECT_TRUE(interfaceGoesOn(stopped));
    EXPECT_TRUE(dialog.isConnecting());
    EXPECT_TRUE(dialog.showsConnecting());
    EXPECT_TRUE(dialog.errorText().isEmpty());
    EXPECT_FALSE(defaults.contains(SyncAccount::serverUrlKey));

    stopped.resume();
    ASSERT_TRUE(test::waitUntil([&] { return !dialog.isConnecting(); }));
    EXPECT_TRUE(dialog.errorText().isEmpty()) << dialog.errorText().toStdString();
    EXPECT_FALSE(dialog.showsConnecting());
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(keyring.callsOnInterfaceThread(), callsBefore) << "the interface never waits for the keyring";
    EXPECT_EQ(defaults.string(SyncAccount::serverUrlKey, QString()), account.serverUrl.toString());
    EXPECT_EQ(defaults.string(SyncAccount::userNameKey, QString()), account.userName);
    const SyncAccount::Loaded kept = awaitTask(SyncAccount::load());
    ASSERT_TRUE(kept.account);
    EXPECT_EQ(kept.account->password, account.password);
    // This device's sync key went to the server wrapped under the passphrase.
    WebDavCloudDatabase database(account);
    const auto file = awaitTask(database.fetchZoneFile(CloudSyncService::zoneName, SyncKeyTransfer::fileName));
    ASSERT_TRUE(file.ok());
    SyncKeyTransfer::Result failure = SyncKeyTransfer::Result::joined;
    EXPECT_EQ(SyncKeyTransfer::unwrap(file.value().data, passphrase, &failure),
              keyring.read(SyncFieldEncryption::serviceName, SyncFieldEncryption::keyAccount).data);
    EXPECT_FALSE(logs.contains(account.password)) << "the password is never logged";
}

// The dialog's Connect when the keyring refuses (locked, its unlock prompt cancelled): the dialog says so, the log
// says why (without the secret), and nothing is kept.
TEST_F(SyncKeyring, AConnectTheLockedKeyringRefusesIsToldAndLoggedAndKeepsNothing)
{
    SyncAccountDialog dialog;
    const WebDavAccount account = server.account();
    dialog.serverField()->setText(account.serverUrl.toString());
    dialog.userField()->setText(account.userName);
    dialog.passwordField()->setText(account.password);
    dialog.passphraseField()->setText(passphrase);
    test::SilentPrompter prompter;
    ASSERT_TRUE(prompter.registered);
    prompter.whenShown = [&] { prompter.cancel(); };
    ASSERT_EQ(test::lockLoginCollection().type(), QDBusMessage::ReplyMessage);

    dialog.connectAccount();
    ASSERT_TRUE(test::waitUntil([&] { return !dialog.isConnecting(); }));
    EXPECT_EQ(dialog.errorText(), L(LocalizedString::syncKeyringError));
    EXPECT_FALSE(dialog.showsConnecting());
    EXPECT_TRUE(logs.contains(QStringLiteral("[CloudSync] The sync key could not be read from the keyring: ")))
        << logs.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(logs.contains(account.password));
    EXPECT_FALSE(defaults.contains(SyncAccount::serverUrlKey));
    test::unlockLoginCollection();
    EXPECT_EQ(keyring.read(SyncAccount::passwordService, SyncAccount::passwordAccount).status, SecretStatus::notFound);
}

} // namespace
} // namespace parlen
