#pragma once
// The optional always-on listener that starts a dictation when the user says
// the wake phrase ("voiceActivationWakePhrase", by default "spusť diktování").
// It listens through the on-device short-phrase recogniser (never a server),
// in sessions tagged by id: a report of an older session is ignored. A
// session that ends is followed by the next one; errors back off (0.5, 1, 2,
// 4 s) and the fifth in a row stops listening, as does a start that fails
// while it was not listening: it gives up, says so on the error card, and
// starts again once a microphone is plugged in. It pauses while a dictation
// has the microphone, and starts afresh after a device change and after the
// computer wakes.
//
// Without a recognition model on this computer it does not pretend to
// listen: `isListening` stays false and `isRecognizerAvailable` tells the
// settings and the switches why. Switched on without one, it starts as soon
// as a model has been downloaded. Main thread only.

#include "base/Clock.h"
#include "input/VoiceActivationService.h"

#include <QObject>
#include <QString>

namespace parlen {

class WakePhraseListener : public VoiceActivationService {
    Q_OBJECT
    Q_PROPERTY(bool isListening READ isListening NOTIFY isListeningChanged)
    Q_PROPERTY(QString lastHeardText READ lastHeardText NOTIFY lastHeardTextChanged)
    Q_PROPERTY(bool isRecognizerAvailable READ isRecognizerAvailable NOTIFY isRecognizerAvailableChanged)

public:
    WakePhraseListener();
    ~WakePhraseListener() override;

    static constexpr int maxConsecutiveErrors = 5;
    static constexpr Milliseconds wakeToDictationDelay { 200 };
    static constexpr Milliseconds resumeDelay { 1000 };
    static constexpr Milliseconds restartDelay { 500 };
    static constexpr Milliseconds configurationChangeDelay { 300 };
    static constexpr Milliseconds systemWakeDelay { 2000 };
    // The language the recogniser listens for.
    static inline const QString recognitionLanguage = QStringLiteral("cs");

    void startListening() override;
    void stopListening() override;
    void pauseForDictation() override;
    void scheduleResumeAfterDictation() override;

    QString lastHeardText() const { return m_lastHeardText; }
    int consecutiveErrors() const { return m_consecutiveErrors; }
    // The recogniser session listening now; 0 when none.
    quint64 session() const { return m_session; }

    // Whether `transcript` holds the wake phrase of the settings.
    bool matchesWakePhrase(const QString& transcript) const;
    // Case and diacritics do not matter. The phrase counts within the last
    // 2 × its length + 20 characters of the transcript, whole or (for a
    // phrase of several words) as the stems of its words in order.
    static bool matchesWakePhrase(const QString& transcript, const QString& wakePhrase);
    // The delay before the restart after the n-th error in a row: 0.5 × 2^(n−1) s, at most 30 s.
    static Milliseconds errorRestartDelay(int consecutiveErrors);

    void handleRecognitionResult(quint64 session, const QString& text, bool isFinal);
    void handleRecognitionFailure(quint64 session, int code, const QString& description);
    void handleConfigurationChange(quint64 session);
    void handleSystemWake();

signals:
    void lastHeardTextChanged();

private:
    void startSession();
    void teardownSession();
    void handleRecognitionError(int code);
    void giveUp();
    void handleDevicesChange();
    void scheduleRestart(Milliseconds delay);
    void setLastHeardText(const QString& text);
    void startWithNewModel();

    QString m_lastHeardText;
    quint64 m_session = 0;
    int m_consecutiveErrors = 0;
    // The last error was the model's, not the microphone's.
    bool m_lastErrorWasModel = false;
    ScopedTimer m_restartTask;
    ScopedTimer m_dictationStart;
};

} // namespace parlen
