#pragma once
// A microphone for tests: the test decides which devices exist, whether a
// capture may start, and feeds the samples a capture "hears".
//
//   test::FakeAudioInput mic;
//   ScopedInstall<AudioInput> installed(mic);
//   … start the code under test …
//   mic.lastCapture()->feed(test::tone(440, 0.5, 16000));

#include "platform/audio/AudioInput.h"

#include <QPointer>
#include <QStringList>

#include <cmath>

namespace parlen::test {

class FakeAudioCapture : public AudioCapture {
    Q_OBJECT
public:
    FakeAudioCapture(QString deviceId, int sampleRate) : m_deviceId(std::move(deviceId)), m_sampleRate(sampleRate) { }

    int sampleRate() const override { return m_sampleRate; }
    QString deviceId() const override { return m_deviceId; }
    void stop() override { m_stopped = true; }

    bool isStopped() const { return m_stopped; }
    // Delivers samples as the device would; nothing after a stop.
    void feed(const QList<float>& mono)
    {
        if (!m_stopped)
            emit samplesCaptured(mono);
    }
    // The device breaks: the capture ends with `reason`.
    void fail(const QString& reason)
    {
        if (m_stopped)
            return;
        m_stopped = true;
        emit failed(reason);
    }

private:
    QString m_deviceId;
    int m_sampleRate;
    bool m_stopped = false;
};

class FakeAudioInput : public AudioInput {
    Q_OBJECT
public:
    FakeAudioInput() { m_devices = { { QStringLiteral("fake-mic"), QStringLiteral("Fake Microphone"), true } }; }

    QList<AudioInputDevice> devices() const override { return m_devices; }
    Outcome<std::unique_ptr<AudioCapture>> startCapture(const QString& deviceId) override
    {
        requestedDevices.append(deviceId);
        if (!refusal.isEmpty())
            return Outcome<std::unique_ptr<AudioCapture>>::failure(refusal);
        QString chosen;
        for (const AudioInputDevice& device : m_devices) {
            if (device.id == deviceId && !gone.contains(device.id))
                chosen = device.id;
        }
        if (chosen.isEmpty()) {
            for (const AudioInputDevice& device : m_devices) {
                if (device.isDefault && !gone.contains(device.id))
                    chosen = device.id;
            }
        }
        auto capture = std::make_unique<FakeAudioCapture>(chosen, sampleRate);
        m_last = capture.get();
        ++startedCaptures;
        return Outcome<std::unique_ptr<AudioCapture>>(std::unique_ptr<AudioCapture>(std::move(capture)));
    }

    void setDevices(QList<AudioInputDevice> devices, bool notify = true)
    {
        m_devices = std::move(devices);
        if (notify)
            emit devicesChanged();
    }
    // The capture started last while it still exists, else null.
    FakeAudioCapture* lastCapture() const { return m_last.data(); }

    int sampleRate = 16000;       // rate of the captures started from now on
    QString refusal;              // when set, captures refuse to start with this reason
    QStringList requestedDevices; // the device ids asked for, in order
    // Devices the sound server no longer has while `devices()` still lists
    // them (the list is refreshed later): captures never open them.
    QStringList gone;
    int startedCaptures = 0;

private:
    QList<AudioInputDevice> m_devices;
    QPointer<FakeAudioCapture> m_last;
};

// `seconds` of a sine tone at `frequency` Hz and `amplitude`, sampled at `rate`.
inline QList<float> tone(double frequency, double seconds, int rate, double amplitude = 0.5)
{
    QList<float> samples;
    const auto count = static_cast<qsizetype>(std::llround(seconds * rate));
    samples.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        samples.append(static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate)));
    return samples;
}

} // namespace parlen::test
