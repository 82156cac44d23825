// The microphone list of the Dictation menu and the stored choice.
#include "input/AudioDeviceHelper.h"

#include "base/Clock.h"
#include "platform/SettingsStore.h"
#include "support/FakeAudioInput.h"

#include <gtest/gtest.h>

using namespace parlen;
using namespace parlen::test;

namespace {

const AudioDevice builtIn { QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo"), QStringLiteral("Built-in Audio Analog Stereo"), true };
const AudioDevice headset { QStringLiteral("bluez_input.00_1B_66_AA_BB_CC"), QStringLiteral("Headset"), false };

class AudioDevices : public ::testing::Test {
protected:
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    FakeAudioInput mic;
    ScopedInstall<AudioInput> installMic { mic };
    AudioDeviceHelper helper;
};

} // namespace

TEST_F(AudioDevices, ListsTheDevicesInOrderWithIdAndName)
{
    mic.setDevices({ builtIn, headset });
    const QList<AudioDevice> devices = helper.inputDevices();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].id, builtIn.id);
    EXPECT_EQ(devices[0].name, builtIn.name);
    EXPECT_EQ(devices[1].id, headset.id);

    mic.setDevices({});
    EXPECT_TRUE(helper.inputDevices().isEmpty());
}

TEST_F(AudioDevices, ChoiceIsStoredUnderItsKeyAndOutlivesItsDevice)
{
    EXPECT_FALSE(helper.selectedDeviceID());
    helper.setSelectedDeviceID(headset.id);
    EXPECT_EQ(defaults.string(QStringLiteral("selectedAudioInputDevice")), headset.id);
    mic.setDevices({ builtIn });
    EXPECT_EQ(helper.selectedDeviceID(), headset.id);
}

TEST_F(AudioDevices, ManagerFollowsDeviceChangesAndKeepsItsSelection)
{
    mic.setDevices({ headset });
    AudioInputManager manager;
    EXPECT_EQ(manager.availableInputs().size(), 1);
    EXPECT_FALSE(manager.selectedInput()) << "no default device, nothing selected";

    int listChanges = 0;
    QObject::connect(&manager, &AudioInputManager::availableInputsChanged, [&] { ++listChanges; });
    mic.setDevices({ headset, builtIn });
    VirtualClock::settle();
    EXPECT_EQ(listChanges, 1);
    EXPECT_EQ(manager.availableInputs().size(), 2);
    ASSERT_TRUE(manager.selectedInput());
    EXPECT_EQ(manager.selectedInput()->id, builtIn.id);

    // The selected device goes away: it stays selected.
    mic.setDevices({ headset });
    VirtualClock::settle();
    EXPECT_EQ(listChanges, 2);
    EXPECT_EQ(manager.selectedInput()->id, builtIn.id);
}
