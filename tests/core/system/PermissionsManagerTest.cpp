#include "core/system/PermissionsManager.h"

#include "platform/AccessibilityBus.h"

#include "support/Coroutines.h"
#include "support/FakeAudioInput.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace parlen {

namespace {

struct FakeAccessibilityBus : AccessibilityBus {
    std::optional<bool> enabled = false;
    bool canEnable = true;
    int enableCalls = 0;
    std::optional<bool> isEnabled() override { return enabled; }
    bool enable() override
    {
        ++enableCalls;
        if (canEnable && enabled)
            enabled = true;
        return enabled.value_or(false);
    }
};

class PermissionsManagerTest : public ::testing::Test {
protected:
    test::FakeAudioInput microphone;
    ScopedInstall<AudioInput> installMicrophone { microphone };
    FakeAccessibilityBus accessibility;
    ScopedInstall<AccessibilityBus> installAccessibility { accessibility };
    test::LogCapture logs;
};

} // namespace

TEST_F(PermissionsManagerTest, TheMicrophoneIsGrantedWhenACaptureFromTheDefaultDeviceStarts)
{
    PermissionsManager permissions;
    EXPECT_TRUE(permissions.hasMicrophone());
    EXPECT_EQ(permissions.microphoneStatus(), PermissionsManager::MicrophoneStatus::authorized);
    EXPECT_EQ(microphone.startedCaptures, 1);
    EXPECT_FALSE(microphone.lastCapture()) << "the trial capture ends at once";

    // Asking again tries nothing new.
    permissions.checkPermissions();
    permissions.checkPermissions();
    EXPECT_EQ(microphone.startedCaptures, 1);
    EXPECT_EQ(logs.messages().filter(QStringLiteral("Mic status")).size(), 1) << "polls log changes only";
}

TEST_F(PermissionsManagerTest, MicrophoneStates)
{
    struct Case {
        const char* name;
        QList<AudioInputDevice> devices;
        QString refusal;
        PermissionsManager::MicrophoneStatus status;
    };
    using S = PermissionsManager::MicrophoneStatus;
    const QList<AudioInputDevice> one = { { QStringLiteral("mic"), QStringLiteral("Mic"), true } };
    const Case cases[] = {
        { "no input device", {}, {}, S::restricted },
        { "the capture is refused", one, QStringLiteral("Access denied"), S::denied },
        { "the capture starts", one, {}, S::authorized },
    };
    for (const Case& c : cases) {
        microphone.setDevices(c.devices);
        microphone.refusal = c.refusal;
        PermissionsManager permissions;
        EXPECT_EQ(permissions.microphoneStatus(), c.status) << c.name;
        EXPECT_EQ(permissions.hasMicrophone(), c.status == S::authorized) << c.name;
    }
}

TEST_F(PermissionsManagerTest, AnotherDefaultMicrophoneIsTriedAgainAndTheRequestRetriesARefusal)
{
    microphone.refusal = QStringLiteral("busy");
    PermissionsManager permissions;
    EXPECT_FALSE(permissions.hasMicrophone());
    const qsizetype tried = microphone.requestedDevices.size();

    // A refusal is remembered: the window's poll does not hammer the device.
    permissions.checkPermissions();
    EXPECT_EQ(microphone.requestedDevices.size(), tried);

    // The user's Allow tries again.
    microphone.refusal.clear();
    const auto granted = test::launch(permissions.requestMicrophone());
    ASSERT_TRUE(granted->has_value());
    EXPECT_TRUE(**granted);
    EXPECT_TRUE(permissions.hasMicrophone());

    // A new default device has not been tried: it is tried on the next check.
    microphone.refusal = QStringLiteral("gone");
    microphone.setDevices({ { QStringLiteral("usb"), QStringLiteral("USB"), true } });
    permissions.checkPermissions();
    EXPECT_FALSE(permissions.hasMicrophone());
    EXPECT_EQ(microphone.requestedDevices.last(), QStringLiteral("usb"));
}

TEST_F(PermissionsManagerTest, AccessibilityFollowsTheAssistiveTechnologiesSwitch)
{
    accessibility.enabled = false;
    PermissionsManager permissions;
    EXPECT_FALSE(permissions.hasAccessibility());

    // Switched on elsewhere: the next check sees it.
    accessibility.enabled = true;
    permissions.checkPermissions();
    EXPECT_TRUE(permissions.hasAccessibility());

    // No accessibility bus at all counts as off, and asking cannot help.
    accessibility.enabled = std::nullopt;
    permissions.checkPermissions();
    EXPECT_FALSE(permissions.hasAccessibility());
    permissions.requestAccessibility();
    EXPECT_FALSE(permissions.hasAccessibility());
    EXPECT_TRUE(logs.contains(QStringLiteral("[PermissionsManager] Accessibility result: false")));
}

TEST_F(PermissionsManagerTest, RequestingAccessibilitySwitchesItOn)
{
    accessibility.enabled = false;
    PermissionsManager permissions;
    int changes = 0;
    QObject::connect(&permissions, &PermissionsManager::hasAccessibilityChanged, [&] { ++changes; });
    permissions.requestAccessibility();
    EXPECT_EQ(accessibility.enableCalls, 1);
    EXPECT_TRUE(permissions.hasAccessibility());
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(logs.contains(QStringLiteral("[PermissionsManager] Accessibility result: true")));

    // Already on: nothing to switch.
    permissions.requestAccessibility();
    EXPECT_EQ(accessibility.enableCalls, 1);
}

} // namespace parlen
