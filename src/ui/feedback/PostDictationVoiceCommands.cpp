#include "ui/feedback/PostDictationVoiceCommands.h"

#include "base/Log.h"
#include "core/services/LocalWhisperService.h"
#include "core/store/AppState.h"
#include "core/text/TextUnits.h"
#include "input/AudioDeviceHelper.h"
#include "input/VoiceActivationService.h"

namespace parlen {

namespace {
// The phrases are Czech whatever the interface language.
const QString commandLanguage = QStringLiteral("cs");

QString foldedForMatching(const QString& text)
{
    return text::folded(text);
}
} // namespace

PostDictationVoiceCommands::PostDictationVoiceCommands(Hooks hooks, QObject* parent)
    : QObject(parent), m_hooks(std::move(hooks))
{
    SpeechRecognizer& recognizer = SpeechRecognizer::shared();
    connect(&recognizer, &SpeechRecognizer::resultReported, this, &PostDictationVoiceCommands::handleResult);
    connect(&recognizer, &SpeechRecognizer::failed, this, &PostDictationVoiceCommands::handleFailure);
    connect(&recognizer, &SpeechRecognizer::audioConfigurationChanged, this, [this](quint64 session) {
        if (session != 0 && session == m_session)
            restartRecognition();
    });
}

PostDictationVoiceCommands::~PostDictationVoiceCommands()
{
    if (m_session)
        SpeechRecognizer::shared().stop(m_session);
}

RecognitionRequest PostDictationVoiceCommands::request()
{
    RecognitionRequest request;
    request.modelPath = LocalWhisperService::shared().shortPhraseModelFile().value_or(QString());
    request.language = commandLanguage;
    request.deviceId = AudioDeviceHelper::shared().selectedDeviceID().value_or(QString());
    return request;
}

bool PostDictationVoiceCommands::canListen()
{
    return AppState::shared().voiceActivationEnabled() && LocalWhisperService::shared().shortPhraseModelFile().has_value()
        && SpeechRecognizer::shared().isAvailable(request());
}

std::optional<PostDictationVoiceCommand> PostDictationVoiceCommands::match(const QString& heard, const QString& copyPhrase,
                                                                           const QString& deletePhrase)
{
    const QString text = foldedForMatching(heard);
    const QString copy = foldedForMatching(copyPhrase.trimmed());
    const QString remove = foldedForMatching(deletePhrase.trimmed());
    if (!copy.isEmpty() && text.contains(copy))
        return PostDictationVoiceCommand::copy;
    if (!remove.isEmpty() && text.contains(remove))
        return PostDictationVoiceCommand::remove;
    return std::nullopt;
}

void PostDictationVoiceCommands::schedule()
{
    if (!AppState::shared().voiceActivationEnabled())
        return;
    VoiceActivationService::shared().pauseForDictation();
    m_startTimer = Clock::shared().singleShot(startDelay, this, [this] {
        if (visible())
            start();
    });
}

void PostDictationVoiceCommands::start()
{
    const RecognitionRequest wanted = request();
    SpeechRecognizer& recognizer = SpeechRecognizer::shared();
    if (wanted.modelPath.isEmpty() || !recognizer.isAvailable(wanted)) {
        log(QStringLiteral("[PostDictationPanel] Speech recognizer not available"));
        return;
    }
    m_active = true;
    m_restarted = false;
    const Outcome<quint64> started = recognizer.start(wanted);
    if (!started) {
        log(QStringLiteral("[PostDictationPanel] Failed to start audio engine: ") + started.error());
        return;
    }
    m_session = started.value();
    log(QStringLiteral("[PostDictationPanel] Voice command listening started"));
}

void PostDictationVoiceCommands::stop()
{
    m_startTimer.cancel();
    m_restartTimer.cancel();
    if (m_session)
        SpeechRecognizer::shared().stop(m_session);
    m_session = 0;
    m_active = false;
}

void PostDictationVoiceCommands::handleResult(quint64 session, const QString& text, bool isFinal)
{
    if (session == 0 || session != m_session)
        return;
    log(QStringLiteral("[PostDictationPanel] Heard: %1 chars").arg(text.size()));
    matchHeard(text);
    // A command stops listening; otherwise a final result ended the session.
    if (isFinal && m_session == session)
        restartRecognition();
}

void PostDictationVoiceCommands::handleFailure(quint64 session, int code, const QString& description)
{
    if (session == 0 || session != m_session)
        return;
    if (code == RecognitionError::sessionEnded) {
        log(m_restarted ? QStringLiteral("[PostDictationPanel] Recognition restarting (code %1)").arg(code)
                        : QStringLiteral("[PostDictationPanel] Recognition session ended (code %1), restarting...").arg(code));
        restartRecognition();
        return;
    }
    log(QStringLiteral("[PostDictationPanel] Recognition error: %1 (code %2)").arg(description).arg(code));
    stop();
}

void PostDictationVoiceCommands::matchHeard(const QString& heard)
{
    if (!visible())
        return;
    const AppState& store = AppState::shared();
    const std::optional<PostDictationVoiceCommand> command =
        match(heard, store.postDictationVoiceCopyPhrase(), store.postDictationVoiceDeletePhrase());
    if (!command)
        return;
    if (*command == PostDictationVoiceCommand::copy) {
        log(QStringLiteral("[PostDictationPanel] Voice command: copy"));
        stop();
        if (m_hooks.copy)
            m_hooks.copy();
    } else {
        log(QStringLiteral("[PostDictationPanel] Voice command: delete"));
        stop();
        if (m_hooks.remove)
            m_hooks.remove();
    }
}

void PostDictationVoiceCommands::restartRecognition()
{
    if (!visible())
        return;
    if (m_session)
        SpeechRecognizer::shared().stop(m_session);
    m_session = 0;
    m_restartTimer = Clock::shared().singleShot(restartDelay, this, [this] { restartSession(); });
}

void PostDictationVoiceCommands::restartSession()
{
    if (!visible() || !m_active)
        return;
    SpeechRecognizer& recognizer = SpeechRecognizer::shared();
    const RecognitionRequest wanted = request();
    if (!recognizer.isAvailable(wanted))
        return;
    const Outcome<quint64> started = recognizer.start(wanted);
    if (!started) {
        log(QStringLiteral("[PostDictationPanel] Failed to start audio engine: ") + started.error());
        return;
    }
    m_session = started.value();
    m_restarted = true;
    log(QStringLiteral("[PostDictationPanel] Recognition session restarted"));
}

} // namespace parlen
