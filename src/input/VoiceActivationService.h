#pragma once
// The wake-phrase listener as the dictation engine and the settings use it.
// The listener (WakePhraseListener.h) implements this interface; until it is
// registered, nothing listens. Main thread only.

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
    // Stops listening while something else needs the microphone (a
    // dictation, the post-dictation panel's own spoken commands);
    // `scheduleResumeAfterDictation` picks it up again.
    virtual void pauseForDictation() { }

    // True while the listener actually hears the microphone (not while a
    // dictation holds it, nor when it could not start).
    bool isListening() const { return m_isListening; }
    // False when the last start found no recognition model to listen with
    // (no on-device model downloaded).
    bool isRecognizerAvailable() const { return m_isRecognizerAvailable; }
    // True once listening failed to start again and again (a microphone
    // removed, a damaged model) and the listener stopped trying; a new start
    // (the switch, a microphone plugged in, waking up) clears it.
    bool hasGivenUp() const { return m_hasGivenUp; }
    // What the voice-activation switches of the tray, the menu bar and the
    // shortcut show and toggle: the setting is on, there is a model to
    // listen with and the listener has not given up. The setting alone,
    // without a model or after it gave up, listens to nothing.
    bool isSwitchedOn() const;
    enum class Switched { off, on, onWithoutModel };
    // What those switches do: turns voice activation the other way from what
    // they show and starts or stops listening. `onWithoutModel`: switched on
    // with no model to listen with; the caller offers one.
    Switched toggleSwitch();

signals:
    void isListeningChanged();
    void isRecognizerAvailableChanged();
    void hasGivenUpChanged();

protected:
    void setIsListening(bool listening)
    {
        if (listening == m_isListening)
            return;
        m_isListening = listening;
        emit isListeningChanged();
    }
    void setRecognizerAvailable(bool available)
    {
        if (available == m_isRecognizerAvailable)
            return;
        m_isRecognizerAvailable = available;
        emit isRecognizerAvailableChanged();
    }

    void setHasGivenUp(bool givenUp)
    {
        if (givenUp == m_hasGivenUp)
            return;
        m_hasGivenUp = givenUp;
        emit hasGivenUpChanged();
    }

private:
    bool m_isListening = false;
    bool m_isRecognizerAvailable = true;
    bool m_hasGivenUp = false;
};

class NullVoiceActivationService : public VoiceActivationService {
    Q_OBJECT
public:
    void scheduleResumeAfterDictation() override { }
};

} // namespace parlen
