#pragma once
// Microphones through Qt Multimedia on the desktop's sound server
// (PulseAudio, or PipeWire through its PulseAudio interface).
//
// A capture records mono 32-bit float at the device's own rate and hands each
// buffer on once, in order, as the sound server delivers it (every 20 ms);
// stopping first hands on what is still buffered. The capture ends with
// `failed` when its device disappears, when the stream breaks, or when no
// audio has come for `stallTimeout`.
//
// The device list follows QMediaDevices; Qt's notice of a change is not
// reliable on every sound server, so the list is also compared every
// `pollInterval` while a capture runs (every `idlePollInterval` otherwise: an
// idle program does not wake every second), and `devicesChanged` is emitted
// when it differs.

#include "base/Clock.h"
#include "platform/audio/AudioInput.h"

#include <QAudioDevice>
#include <QPointer>

class QAudioSource;
class QIODevice;
class QMediaDevices;

namespace parlen {

class QtAudioCapture;

class QtAudioInput : public AudioInput {
    Q_OBJECT
public:
    static constexpr Milliseconds pollInterval { 1000 };
    static constexpr Milliseconds idlePollInterval { 5000 };

    QtAudioInput();
    ~QtAudioInput() override;

    QList<AudioInputDevice> devices() const override;
    Outcome<std::unique_ptr<AudioCapture>> startCapture(const QString& deviceId = {}) override;

private:
    // Reads the list again; announces a change and ends captures whose device is gone.
    void refresh();
    void pollEvery(Milliseconds interval);
    static QList<AudioInputDevice> readDevices();

    QMediaDevices* m_mediaDevices;
    QList<AudioInputDevice> m_devices;
    ScopedTimer m_poll;
    Milliseconds m_pollInterval { 0 };
    QList<QPointer<QtAudioCapture>> m_captures;
};

class QtAudioCapture : public AudioCapture {
    Q_OBJECT
public:
    // Audio buffers the sound server hands over at a time.
    static constexpr Milliseconds period { 20 };
    static constexpr Milliseconds stallTimeout { 5000 };

    ~QtAudioCapture() override;

    int sampleRate() const override { return m_sampleRate; }
    QString deviceId() const override { return m_deviceId; }
    void stop() override;

    // Ends the capture with `failed`: its device has gone away.
    void deviceLost();

private:
    friend class QtAudioInput;
    QtAudioCapture(const QAudioDevice& device);
    Outcome<> start();
    void readAvailable();
    void fail(const QString& reason);
    void checkStall();

    QAudioDevice m_device;
    QString m_deviceId;
    int m_sampleRate = 0;
    std::unique_ptr<QAudioSource> m_source;
    QIODevice* m_io = nullptr;
    QByteArray m_partialFrame; // bytes of a sample cut off at the end of a read
    Milliseconds m_lastAudio { 0 };
    ScopedTimer m_stallCheck;
    bool m_ended = false;
};

} // namespace parlen
