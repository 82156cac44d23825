#pragma once
// Microphone input. Everything that listens (the recorder, the streaming
// clients, the wake-phrase listener) captures through `AudioInput::shared()`:
// it lists the input devices and starts captures that deliver mono float
// samples at the device's rate on the main thread. Consumers resample to
// the rate they need (see Resampler.h).

#include "base/Outcome.h"
#include "base/Registry.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

namespace parlen {

struct AudioInputDevice {
    QString id;         // stable while the device is present; what the settings store
    QString name;       // for people
    bool isDefault = false;

    bool operator==(const AudioInputDevice&) const = default;
};

// One running capture. Lives on the main thread.
class AudioCapture : public QObject {
    Q_OBJECT
public:
    ~AudioCapture() override = default;

    // Rate, in Hz, of the samples delivered by `samplesCaptured`.
    virtual int sampleRate() const = 0;
    // The device actually captured.
    virtual QString deviceId() const = 0;
    // Ends the capture. Idempotent; nothing is emitted after it returns.
    virtual void stop() = 0;

signals:
    // Mono samples in [-1, 1], in order, each buffer exactly once.
    void samplesCaptured(const QList<float>& mono);
    // The device went away or the stream broke; the capture has ended.
    void failed(const QString& reason);
};

class QtAudioInput;

class AudioInput : public QObject {
    Q_OBJECT
public:
    // The desktop's sound server through Qt Multimedia (QtAudioInput.h).
    using DefaultImplementation = QtAudioInput;
    ~AudioInput() override = default;
    static AudioInput& shared() { return Registry<AudioInput>::get(); }

    virtual QList<AudioInputDevice> devices() const = 0;
    // Starts capturing from `deviceId`, or from the default input when it is
    // empty or no longer present.
    virtual Outcome<std::unique_ptr<AudioCapture>> startCapture(const QString& deviceId = {}) = 0;

signals:
    // A device was plugged in or removed, or the default changed.
    void devicesChanged();
};

// Where no audio system can be reached: no devices, and captures refuse to start.
class NullAudioInput : public AudioInput {
    Q_OBJECT
public:
    QList<AudioInputDevice> devices() const override { return {}; }
    Outcome<std::unique_ptr<AudioCapture>> startCapture(const QString&) override
    {
        return Outcome<std::unique_ptr<AudioCapture>>::failure(QStringLiteral("No microphone is available."));
    }
};

} // namespace parlen

#include "platform/audio/QtAudioInput.h"
