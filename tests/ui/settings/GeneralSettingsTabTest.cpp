// The General page against the store and the services' fakes: each control
// writes, and a change made elsewhere shows while the page is open.

#include "ui/settings/GeneralSettingsTab.h"

#include "core/services/PermissionStatus.h"
#include "core/sync/SyncSwitch.h"
#include "platform/LaunchAtLogin.h"
#include "sync/SyncAccount.h"
#include "ui/settings/SyncAccountDialog.h"
#include "ui/settings/SettingsWidgets.h"

#include "SettingsTestEnvironment.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace parlen;

namespace {

struct FakeLaunchAtLogin : LaunchAtLogin {
    QList<bool> calls;
    bool fails = false;
    Result registerApp() override { return answer(true); }
    Result unregisterApp() override { return answer(false); }
    Result answer(bool enabled)
    {
        calls.append(enabled);
        return fails ? Result { false, QStringLiteral("read-only folder") } : Result { true, {} };
    }
};

struct FakeSync : SyncSwitch {
    Status status = Status::idle;
    Status syncStatus() const override { return status; }
    void setStatus(Status value)
    {
        status = value;
        emit syncStatusChanged();
    }
};

struct FakePermissions : PermissionStatus {
    bool microphone = true;
    bool accessibility = false;
    int microphoneRequests = 0;
    int accessibilityRequests = 0;
    bool hasMicrophone() const override { return microphone; }
    bool hasAccessibility() const override { return accessibility; }
    QCoro::Task<bool> requestMicrophone() override
    {
        ++microphoneRequests;
        co_return microphone;
    }
    void requestAccessibility() override { ++accessibilityRequests; }
    void grantAccessibility()
    {
        accessibility = true;
        emit hasAccessibilityChanged();
    }
};

class GeneralSettingsTabTest : public ::testing::Test {
protected:
    test::SettingsTestEnvironment environment;
    FakeLaunchAtLogin launch;
    ScopedInstall<LaunchAtLogin> installLaunch { launch };
    FakeSync sync;
    ScopedInstall<SyncSwitch> installSync { sync };
    FakePermissions permissions;
    ScopedInstall<PermissionStatus> installPermissions { permissions };
};

} // namespace

TEST_F(GeneralSettingsTabTest, AChipSetsTheInterfaceLanguageAndTheChipsFollowIt)
{
    environment.localization.setCurrentLanguage(AppLanguage::czech);
    GeneralSettingsTab page;
    EXPECT_TRUE(page.languageChip(AppLanguage::czech)->isSelected());
    EXPECT_FALSE(page.languageChip(AppLanguage::english)->isSelected());
    EXPECT_EQ(page.languageChip(AppLanguage::slovak)->text(), QStringLiteral("Slovenčina"));

    page.languageChip(AppLanguage::english)->click();
    EXPECT_EQ(environment.localization.currentLanguage(), AppLanguage::english);
    EXPECT_TRUE(page.languageChip(AppLanguage::english)->isSelected());
    EXPECT_FALSE(page.languageChip(AppLanguage::czech)->isSelected());

    // Changed elsewhere (the tray menu).
    environment.localization.setCurrentLanguage(AppLanguage::slovak);
    EXPECT_TRUE(page.languageChip(AppLanguage::slovak)->isSelected());
    EXPECT_FALSE(page.languageChip(AppLanguage::english)->isSelected());
}

TEST_F(GeneralSettingsTabTest, TheAppearancePickerWritesTheStoreAndFollowsIt)
{
    GeneralSettingsTab page;
    SegmentedControl* picker = page.appearancePicker();
    EXPECT_EQ(picker->value(), QVariant(QStringLiteral("system")));
    picker->segment(QStringLiteral("dark"))->click();
    EXPECT_EQ(environment.store.appearanceMode(), QStringLiteral("dark"));

    environment.store.setAppearanceMode(QStringLiteral("light"));
    EXPECT_EQ(picker->value(), QVariant(QStringLiteral("light")));
    environment.store.setAppearanceMode(QStringLiteral("sepia"));
    EXPECT_FALSE(picker->value().has_value());
}

TEST_F(GeneralSettingsTabTest, LaunchAtLoginRegistersOnlyOnAChange)
{
    GeneralSettingsTab page;
    EXPECT_FALSE(page.launchAtLoginSwitch()->isChecked());
    page.launchAtLoginSwitch()->click();
    EXPECT_EQ(launch.calls, QList<bool> { true });
    EXPECT_EQ(environment.defaults.boolean(GeneralSettingsTab::launchAtLoginKey), true);

    GeneralSettingsTab again;
    EXPECT_TRUE(again.launchAtLoginSwitch()->isChecked());
    EXPECT_EQ(launch.calls.size(), 1); // opening the page registers nothing
    again.launchAtLoginSwitch()->click();
    EXPECT_EQ(launch.calls, (QList<bool> { true, false }));
    EXPECT_EQ(environment.defaults.boolean(GeneralSettingsTab::launchAtLoginKey), false);
}

TEST_F(GeneralSettingsTabTest, AFailedRegistrationShowsTheSwitchOff)
{
    launch.fails = true;
    GeneralSettingsTab page;
    page.launchAtLoginSwitch()->click();
    EXPECT_EQ(launch.calls, QList<bool> { true });
    EXPECT_FALSE(page.launchAtLoginSwitch()->isChecked());
    EXPECT_EQ(environment.defaults.boolean(GeneralSettingsTab::launchAtLoginKey), false);
}

TEST_F(GeneralSettingsTabTest, TheSyncSignShowsOnlyAProblemWhileSyncIsOn)
{
    using Status = SyncSwitch::Status;
    struct Case {
        bool enabled;
        Status status;
        QString sign; // empty: none
    };
    const Case cases[] {
        { false, Status::noAccount, {} },     { false, Status::error, {} },
        { true, Status::noAccount, "cloud-off" }, { true, Status::error, "cloud-alert" },
        { true, Status::idle, {} },           { true, Status::syncing, {} },
        { true, Status::success, {} },
    };
    GeneralSettingsTab page;
    page.show();
    for (const Case& c : cases) {
        sync.setSyncEnabled(c.enabled);
        sync.setStatus(c.status);
        SCOPED_TRACE(testing::Message() << c.enabled << " " << int(c.status));
        EXPECT_EQ(page.syncSwitch()->isChecked(), c.enabled);
        EXPECT_EQ(page.syncProblemSign()->isVisible(), !c.sign.isEmpty());
        if (!c.sign.isEmpty()) {
            EXPECT_EQ(page.syncProblemSign()->iconName(), c.sign);
        }
    }
    page.syncSwitch()->click();
    EXPECT_FALSE(sync.isSyncEnabled());
    EXPECT_EQ(environment.defaults.boolean(QLatin1String(SyncSwitch::enabledKey)), false);
}

TEST_F(GeneralSettingsTabTest, SyncIsOffUntilAnAccountIsSetUpAndACancelledSetUpLeavesItOff)
{
    sync.setStatus(SyncSwitch::Status::noAccount);
    GeneralSettingsTab page;
    page.show();
    EXPECT_FALSE(sync.isSyncEnabled()) << "nothing leaves the machine before the user sets it up";
    EXPECT_FALSE(page.syncSwitch()->isChecked());

    page.syncSwitch()->click();
    auto* dialog = page.findChild<SyncAccountDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(sync.isSyncEnabled()) << "on only once an account is connected";
    EXPECT_FALSE(page.syncSwitch()->isChecked());
    dialog->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(sync.isSyncEnabled());
    EXPECT_FALSE(page.syncSwitch()->isChecked());
    EXPECT_FALSE(environment.defaults.contains(QLatin1String(SyncSwitch::enabledKey)));
}

TEST_F(GeneralSettingsTabTest, AReturningUsersStoredSyncAndSharingChoicesStay)
{
    environment.defaults.setValue(QLatin1String(SyncSwitch::enabledKey), true);
    environment.defaults.setValue(QStringLiteral("communityStatsEnabled"), true);
    EXPECT_TRUE(sync.isSyncEnabled());
    EXPECT_TRUE(environment.store.communityStatsEnabled());
    environment.defaults.remove(QLatin1String(SyncSwitch::enabledKey));
    environment.defaults.remove(QStringLiteral("communityStatsEnabled"));
    EXPECT_FALSE(sync.isSyncEnabled());
    EXPECT_FALSE(environment.store.communityStatsEnabled()) << "sharing is off until switched on";
}

TEST_F(GeneralSettingsTabTest, AnAccountOnceSetUpCanBeChangedFromThePage)
{
    {
        GeneralSettingsTab page;
        page.show();
        EXPECT_FALSE(page.changeAccountButton()->isVisible());
    }
    environment.defaults.setValue(SyncAccount::serverUrlKey, QStringLiteral("https://cloud.example.org/remote.php/dav/files/jana"));
    environment.defaults.setValue(SyncAccount::userNameKey, QStringLiteral("jana"));
    GeneralSettingsTab page;
    page.show();
    ASSERT_TRUE(page.changeAccountButton()->isVisible());
    EXPECT_EQ(page.changeAccountButton()->text(), L(LocalizedString::syncChangeAccount));
    page.changeAccountButton()->click();
    auto* dialog = page.findChild<SyncAccountDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->userField()->text(), QStringLiteral("jana"));
    dialog->reject();
}

TEST_F(GeneralSettingsTabTest, APermissionShowsGrantedOrItsRequestButton)
{
    GeneralSettingsTab page;
    EXPECT_NE(page.microphoneControl()->findChild<QLabel*>(QStringLiteral("grantedLabel")), nullptr);
    auto* button = qobject_cast<PrimaryButton*>(page.accessibilityControl());
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), L(LocalizedString::openSettings));
    button->click();
    EXPECT_EQ(permissions.accessibilityRequests, 1);

    permissions.grantAccessibility();
    EXPECT_NE(page.accessibilityControl()->findChild<QLabel*>(QStringLiteral("grantedLabel")), nullptr);

    permissions.microphone = false;
    GeneralSettingsTab denied;
    auto* grant = qobject_cast<PrimaryButton*>(denied.microphoneControl());
    ASSERT_NE(grant, nullptr);
    EXPECT_EQ(grant->text(), L(LocalizedString::grant));
    grant->click();
    EXPECT_EQ(permissions.microphoneRequests, 1);
}

TEST_F(GeneralSettingsTabTest, TheFirstGroupJoinsLanguageAndAppearance)
{
    GeneralSettingsTab page;
    auto* group = page.findChild<SettingsGroup*>();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->captionLabel()->text(),
              L(LocalizedString::appLanguage) + QStringLiteral(" & ") + L(LocalizedString::appearance));
}
