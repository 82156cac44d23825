#pragma once
// The spoken commands of the post-dictation panel. With voice activation on,
// the panel pauses the wake-phrase listener and, 0.8 s after it appeared,
// listens on the on-device recogniser (Czech; nothing leaves the machine) for
// the copy phrase or the delete phrase of the settings. A heard text that
// contains a phrase (case, diacritics and punctuation aside) runs its
// command; the copy phrase wins when both are heard.
//
// A session that ends by itself (a final result, or its natural end) is
// followed by a new one 0.3 s later for as long as the panel is shown; any
// other recognition error ends listening for this panel. Without a
// downloaded model nothing listens and the panel shows no hint.

#include "base/Clock.h"
#include "platform/SpeechRecognizer.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace parlen {

enum class PostDictationVoiceCommand { copy, remove };

class PostDictationVoiceCommands : public QObject {
    Q_OBJECT
public:
    static constexpr Milliseconds startDelay { 800 };
    static constexpr Milliseconds restartDelay { 300 };

    struct Hooks {
        std::function<bool()> isPanelVisible;
        std::function<void()> copy;   // copies the text and hides the panel
        std::function<void()> remove; // deletes the inserted text
    };
    explicit PostDictationVoiceCommands(Hooks hooks, QObject* parent = nullptr);
    ~PostDictationVoiceCommands() override;

    // The request the listener would make now (the smallest downloaded model).
    static RecognitionRequest request();
    // Whether the panel may listen: voice activation on and a model to listen with.
    static bool canListen();

    // The command in `heard`, if any.
    static std::optional<PostDictationVoiceCommand> match(const QString& heard, const QString& copyPhrase,
                                                          const QString& deletePhrase);

    // After the panel is up: with voice activation on, pauses the wake-phrase
    // listener and starts listening `startDelay` later if the panel is still shown.
    void schedule();
    void start();
    // Ends listening; nothing of the session is reported afterwards.
    void stop();

    // A session is running (not between sessions).
    bool isListening() const { return m_session != 0; }
    // Listening has started and not been stopped (also between sessions).
    bool isActive() const { return m_active; }

private:
    void handleResult(quint64 session, const QString& text, bool isFinal);
    void handleFailure(quint64 session, int code, const QString& description);
    void matchHeard(const QString& heard);
    void restartRecognition();
    void restartSession();
    bool visible() const { return m_hooks.isPanelVisible && m_hooks.isPanelVisible(); }

    Hooks m_hooks;
    bool m_active = false;
    bool m_restarted = false;
    quint64 m_session = 0;
    ScopedTimer m_startTimer;
    ScopedTimer m_restartTimer;
};

} // namespace parlen
