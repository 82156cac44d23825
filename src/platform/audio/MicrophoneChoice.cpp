#include "platform/audio/MicrophoneChoice.h"

#include "platform/SettingsStore.h"

namespace parlen {

QString MicrophoneChoice::storedDeviceId()
{
    return SettingsStore::shared().string(QString::fromLatin1(key), QString());
}

QString MicrophoneChoice::deviceInUse(const QList<AudioInputDevice>& devices, const QString& chosenId)
{
    QString defaultId;
    for (const AudioInputDevice& device : devices) {
        if (!chosenId.isEmpty() && device.id == chosenId)
            return chosenId;
        if (device.isDefault && defaultId.isEmpty())
            defaultId = device.id;
    }
    return defaultId;
}

} // namespace parlen
