#pragma once
// The wake-phrase listener as the dictation engine and the settings use it.
// The listener implements this interface; until it is registered, nothing
// listens. Main thread only.

#include "base/Registry.h"

#include <QObject>

namespace parlen {

class NullVoiceActivationService;

class VoiceActivationService : public QObject {
    Q_OBJECT
public:
    using DefaultImplementation = NullVoiceActivationService;
    ~VoiceActivationService() override = default;
    static VoiceActivationService& shared() { return Registry<VoiceActivationService>::get(); }

    // Resumes listening once a dictation has ended (the engine is idle again).
    virtual void scheduleResumeAfterDictation() = 0;
    // Starts and stops listening for the wake phrase (the voice-activation
    // switch and its shortcut do this).
    virtual void startListening() { }
    virtual void stopListening() { }

    // True while the listener actually hears the microphone (not while a
    // dictation holds it, nor when it could not start).
    bool isListening() const { return m_isListening; }

signals:
    void isListeningChanged();

protected:
    void setIsListening(bool listening)
    {
        if (listening == m_isListening)
            return;
        m_isListening = listening;
        emit isListeningChanged();
    }

private:
    bool m_isListening = false;
};

class NullVoiceActivationService : public VoiceActivationService {
    Q_OBJECT
public:
    void scheduleResumeAfterDictation() override { }
};

} // namespace parlen
