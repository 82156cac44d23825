#include "input/AudioDeviceHelper.h"

#include "platform/SettingsStore.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace parlen {

QList<AudioDevice> AudioDeviceHelper::inputDevices() const
{
    return AudioInput::shared().devices();
}

std::optional<QString> AudioDeviceHelper::selectedDeviceID() const
{
    return SettingsStore::shared().string(QString::fromLatin1(selectedDeviceKey));
}

void AudioDeviceHelper::setSelectedDeviceID(const QString& id)
{
    SettingsStore::shared().setValue(QString::fromLatin1(selectedDeviceKey), id);
}

AudioInputManager::AudioInputManager()
{
    connect(&AudioInput::shared(), &AudioInput::devicesChanged, this, &AudioInputManager::devicesChanged);
    refreshDevices();
}

void AudioInputManager::refreshDevices()
{
    const QList<AudioDevice> devices = AudioInput::shared().devices();
    if (devices != m_availableInputs) {
        m_availableInputs = devices;
        emit availableInputsChanged();
    }
    if (!m_selectedInput) {
        for (const AudioDevice& device : devices) {
            if (device.isDefault) {
                m_selectedInput = device;
                emit selectedInputChanged();
                break;
            }
        }
    }
}

void AudioInputManager::devicesChanged()
{
    QMetaObject::invokeMethod(this, &AudioInputManager::refreshDevices, Qt::QueuedConnection);
}

} // namespace parlen
