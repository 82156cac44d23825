#pragma once
// Recognition of short spoken phrases on this computer (the wake phrase, the
// spoken commands of the post-dictation panel): the microphone is listened to
// in sessions, and each session reports what it hears, tagged with its id.
// Nothing ever leaves the machine.
//
// A session runs until it is stopped, or until it ends by itself: after a
// final result (a stretch of speech followed by a pause was recognised), or
// with an error. Reports of a stopped session are never delivered. Main
// thread only.

#include "base/Outcome.h"
#include "base/Registry.h"

#include <QObject>
#include <QString>

namespace parlen {

struct RecognitionRequest {
    // The recognition model (a Whisper model file in the ggml format).
    QString modelPath;
    // The spoken language as a code ("cs", "sk", "en").
    QString language = QStringLiteral("cs");
    // The microphone; empty for the default one.
    QString deviceId;
};

// Codes of `SpeechRecognizer::failed`.
namespace RecognitionError {
// The session ended without an error (nothing more to say); start a new one to go on.
inline constexpr int sessionEnded = 1;
// The microphone could not be opened, or it went away.
inline constexpr int audioFailed = 2;
// The model could not be read or run.
inline constexpr int modelFailed = 3;
} // namespace RecognitionError

class WhisperSpeechRecognizer;

class SpeechRecognizer : public QObject {
    Q_OBJECT
public:
    using DefaultImplementation = WhisperSpeechRecognizer;
    ~SpeechRecognizer() override = default;
    static SpeechRecognizer& shared() { return Registry<SpeechRecognizer>::get(); }

    // Whether a session with `request` could start (its model file is there).
    virtual bool isAvailable(const RecognitionRequest& request) const = 0;
    // Starts a session; its id (never 0) or why it could not start.
    virtual Outcome<quint64> start(const RecognitionRequest& request) = 0;
    // Ends a session; nothing of it is reported afterwards. Harmless for an
    // ended or unknown session.
    virtual void stop(quint64 session) = 0;

signals:
    // What the session has heard of the current stretch of speech; final
    // when the stretch has ended. A final result ends the session.
    void resultReported(quint64 session, const QString& text, bool isFinal);
    // The session ended with `code` (RecognitionError).
    void failed(quint64 session, int code, const QString& description);
    // The microphones changed while the session listened (a device was
    // plugged in or removed, the default changed).
    void audioConfigurationChanged(quint64 session);
};

// A recogniser the test scripts by hand.
class FakeSpeechRecognizer : public SpeechRecognizer {
    Q_OBJECT
public:
    bool isAvailable(const RecognitionRequest&) const override { return available; }
    Outcome<quint64> start(const RecognitionRequest& request) override
    {
        ++starts;
        lastRequest = request;
        if (!startFailure.isEmpty())
            return Outcome<quint64>::failure(startFailure);
        running = ++lastSession;
        return Outcome<quint64>(running);
    }
    void stop(quint64 session) override
    {
        ++stops;
        if (session == running)
            running = 0;
    }

    void hear(const QString& text, bool isFinal, quint64 session = 0)
    {
        emit resultReported(session ? session : running, text, isFinal);
    }
    void fail(int code, const QString& description = QStringLiteral("recognition failed"), quint64 session = 0)
    {
        emit failed(session ? session : running, code, description);
    }

    bool available = true;
    QString startFailure;
    RecognitionRequest lastRequest;
    quint64 lastSession = 0;
    quint64 running = 0;
    int starts = 0;
    int stops = 0;
};

} // namespace parlen

#include "platform/WhisperSpeechRecognizer.h"
