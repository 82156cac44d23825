#pragma once
// Short-phrase recognition with our own Whisper engine: the microphone is
// resampled to 16 kHz and passed through an energy gate, so a quiet room
// costs next to nothing; a stretch of speech is transcribed now and then
// while it lasts (partial results) and once more when it ends (the final
// result, which ends the session). The model is loaded on a worker thread at
// the first session and kept for the next ones; it is let go after a minute
// without a session.

#include "base/Clock.h"
#include "platform/SpeechRecognizer.h"
#include "platform/audio/EnergyGate.h"

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace parlen {

namespace whisper {
class Transcriber;
}

class AudioCapture;
class Resampler;

class WhisperSpeechRecognizer : public SpeechRecognizer {
    Q_OBJECT
public:
    WhisperSpeechRecognizer();
    ~WhisperSpeechRecognizer() override;

    // New speech between two partial results.
    static constexpr Milliseconds partialInterval { 1000 };
    // How long a loaded model is kept without a session.
    static constexpr Milliseconds modelKeepTime { 60000 };

    bool isAvailable(const RecognitionRequest& request) const override;
    Outcome<quint64> start(const RecognitionRequest& request) override;
    void stop(quint64 session) override;

    // The recognition of one stretch of 16 kHz speech with `transcriber`, as
    // plain text (what a session's worker runs).
    static Outcome<QString> recognize(const whisper::Transcriber& transcriber, const std::vector<float>& samples,
                                      const QString& language, const std::atomic<bool>* cancel);

private:
    struct Session;

    void takeSamples(const QList<float>& samples);
    void takeSpeech(const std::vector<float>& samples);
    void loadModel(const QString& path);
    void modelLoaded(const QString& path, std::shared_ptr<whisper::Transcriber> transcriber, const QString& error);
    // Transcribes the next waiting stretch of speech, when the model is there and no transcription runs.
    void transcribeNext();
    void transcriptionDone(quint64 session, const Outcome<QString>& text, bool isFinal);
    void endSession(quint64 session);
    void fail(quint64 session, int code, const QString& description);
    void keepModelForAWhile();

    std::unique_ptr<Session> m_session;
    quint64 m_lastSession = 0;
    std::shared_ptr<whisper::Transcriber> m_transcriber;
    QString m_modelPath;
    bool m_loading = false;
    QString m_loadingPath;
    ScopedTimer m_modelRelease;
    // The room's noise level heard by the last session; negative: not known yet.
    float m_roomNoiseFloor = -1;
};

} // namespace parlen
