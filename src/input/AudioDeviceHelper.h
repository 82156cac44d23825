#pragma once
// The microphones for the Dictation menu: the input devices with their id and
// name, and the user's choice, stored under "selectedAudioInputDevice" (the
// recorder records from it when it is present). `AudioInputManager` is an
// observable list of the devices with a selected one that follows device
// changes. Main thread.

#include "base/Registry.h"
#include "platform/audio/AudioInput.h"
#include "platform/audio/MicrophoneChoice.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace parlen {

using AudioDevice = AudioInputDevice;

class AudioDeviceHelper {
public:
    static AudioDeviceHelper& shared() { return Registry<AudioDeviceHelper>::get(); }

    static constexpr const char* selectedDeviceKey = MicrophoneChoice::key;

    // The input devices in the order the sound server lists them; empty when there is none.
    QList<AudioDevice> inputDevices() const;
    // The stored choice; none until the user picks a microphone.
    std::optional<QString> selectedDeviceID() const;
    void setSelectedDeviceID(const QString& id);
};

class AudioInputManager : public QObject {
    Q_OBJECT
public:
    // Fills the list at once and follows the input's device changes.
    AudioInputManager();

    const QList<AudioDevice>& availableInputs() const { return m_availableInputs; }
    const std::optional<AudioDevice>& selectedInput() const { return m_selectedInput; }

    // Reads the devices again; an empty selection takes the default device,
    // a selected device stays selected even when it has gone.
    void refreshDevices();
    // Schedules `refreshDevices` on the main thread; callable from any thread.
    void devicesChanged();

signals:
    void availableInputsChanged();
    void selectedInputChanged();

private:
    QList<AudioDevice> m_availableInputs;
    std::optional<AudioDevice> m_selectedInput;
};

} // namespace parlen
