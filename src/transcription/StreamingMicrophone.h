#pragma once
// Microphone audio for a streaming client: the user's chosen microphone (the
// default input while it is not plugged in, or when none is chosen) captured
// through `AudioInput`, converted to 16-bit little-endian mono PCM at the client's rate
// (libswresample; the filter state runs on from buffer to buffer, and each
// captured buffer is converted exactly once) and handed over as one chunk per
// captured buffer, on the main thread.
//
// When the input device is switched (the chosen microphone is plugged in, or
// the default input changes while it is the one in use) the capture moves to
// the device now in use, with a new converter for its rate; the chunks go on
// as before. A capture that breaks on a microphone still there is opened
// again. When the microphone in use goes away, or no input can be opened, the
// capture ends and `lost` says so, as a file recording does: the dictation
// must not go on quietly with another input or with none.
//
// Log lines begin with the owner's tag, such as "[OpenAIRealtimeTranscription]".

#include "base/Outcome.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

namespace parlen {

class AudioCapture;
class Resampler;

class StreamingMicrophone : public QObject {
    Q_OBJECT
public:
    StreamingMicrophone(int targetRate, QString ownerTag);
    ~StreamingMicrophone() override;

    // Starts capturing the chosen microphone, else the default input. Logs
    // its format and the converter.
    Outcome<> start();
    // Ends the capture; returns what the converter still held, the very end of
    // the audio. Nothing is emitted after it returns.
    QByteArray stop();
    bool isRunning() const { return static_cast<bool>(m_capture); }
    int targetRate() const { return m_targetRate; }

signals:
    void chunkCaptured(const QByteArray& pcm);
    // The microphone went away (or its capture broke); the capture has
    // ended. `description` is for the user.
    void lost(const QString& description);

private:
    Outcome<> open(bool afterDeviceChange);
    void handleSamples(const QList<float>& mono);
    void handleDeviceChange();
    void handleLoss(const QString& reason);
    void closeCapture();

    const int m_targetRate;
    const QString m_tag;
    std::unique_ptr<AudioCapture> m_capture;
    std::unique_ptr<Resampler> m_resampler; // none when the input already has the target rate
    QString m_deviceId;
    QMetaObject::Connection m_devicesChanged;
};

} // namespace parlen
