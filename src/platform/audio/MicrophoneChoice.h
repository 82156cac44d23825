#pragma once
// The microphone the user chose (the Dictation menu stores its id in the
// settings under "selectedAudioInputDevice"). Every capture of the microphone
// starts from it; while it is not plugged in, the default input is used.

#include "platform/audio/AudioInput.h"

#include <QList>
#include <QString>

namespace parlen {

struct MicrophoneChoice {
    static constexpr const char* key = "selectedAudioInputDevice";

    // The chosen device id; empty when the user has chosen none.
    static QString storedDeviceId();
    // The device a capture started now records: the chosen one while it is
    // listed, else the default one; empty when there is neither.
    static QString deviceInUse(const QList<AudioInputDevice>& devices, const QString& chosenId);
};

} // namespace parlen
