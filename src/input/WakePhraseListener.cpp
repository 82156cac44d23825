#include "input/WakePhraseListener.h"

#include "base/Log.h"
#include "core/services/DictationControl.h"
#include "core/services/LocalWhisperService.h"
#include "core/store/AppState.h"
#include "core/text/TextUnits.h"
#include "input/AudioDeviceHelper.h"
#include "platform/SleepWakeMonitor.h"
#include "platform/SpeechRecognizer.h"
#include "platform/audio/AudioInput.h"
#include "platform/audio/MicrophoneChoice.h"

#include <algorithm>
#include <cmath>

namespace parlen {

namespace {

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The last `count` user-perceived characters of `text` (all of it when it has fewer).
QString trailingCharacters(const QString& text, int count)
{
    const int total = text::characterCount(text);
    if (total <= count)
        return text;
    return text.mid(text::leadingCharacters(text, total - count).size());
}

} // namespace

WakePhraseListener::WakePhraseListener()
{
    SpeechRecognizer& recognizer = SpeechRecognizer::shared();
    connect(&recognizer, &SpeechRecognizer::resultReported, this, &WakePhraseListener::handleRecognitionResult);
    connect(&recognizer, &SpeechRecognizer::failed, this, &WakePhraseListener::handleRecognitionFailure);
    connect(&recognizer, &SpeechRecognizer::audioConfigurationChanged, this, &WakePhraseListener::handleConfigurationChange);
    connect(&SleepWakeMonitor::shared(), &SleepWakeMonitor::didWake, this, &WakePhraseListener::handleSystemWake,
            Qt::QueuedConnection);
    connect(&LocalWhisperService::shared(), &LocalWhisperService::downloadedModelsChanged, this,
            &WakePhraseListener::startWithNewModel);
    connect(&AudioInput::shared(), &AudioInput::devicesChanged, this, &WakePhraseListener::handleDevicesChange);
    log(QStringLiteral("[VoiceActivation] Initialized"));
}

WakePhraseListener::~WakePhraseListener()
{
    if (m_session)
        SpeechRecognizer::shared().stop(m_session);
}

// ---- starting and stopping ----

void WakePhraseListener::startListening()
{
    if (isListening()) {
        log(QStringLiteral("[VoiceActivation] Already listening, ignoring startListening()"));
        return;
    }
    if (!AppState::shared().voiceActivationEnabled()) {
        log(QStringLiteral("[VoiceActivation] Voice activation disabled, ignoring startListening()"));
        return;
    }
    log(QStringLiteral("[VoiceActivation] Starting listening..."));
    m_consecutiveErrors = 0;
    setHasGivenUp(false);
    startSession();
}

void WakePhraseListener::stopListening()
{
    log(QStringLiteral("[VoiceActivation] Stopping listening..."));
    m_restartTask.cancel();
    teardownSession();
    setIsListening(false);
    setHasGivenUp(false);
}

void WakePhraseListener::pauseForDictation()
{
    log(QStringLiteral("[VoiceActivation] Pausing listening (mic handoff to dictation)"));
    m_restartTask.cancel();
    teardownSession();
    setIsListening(false);
}

void WakePhraseListener::scheduleResumeAfterDictation()
{
    // Given up, it was not listening before the dictation either: a
    // microphone plugged in or the switch starts it again.
    if (!AppState::shared().voiceActivationEnabled() || isListening() || hasGivenUp())
        return;
    log(QStringLiteral("[VoiceActivation] Scheduling resume after dictation..."));
    m_restartTask = Clock::shared().singleShot(resumeDelay, this, [this] {
        if (!AppState::shared().voiceActivationEnabled())
            return;
        log(QStringLiteral("[VoiceActivation] Resuming listening after dictation"));
        m_consecutiveErrors = 0;
        startSession();
    });
}

// ---- sessions ----

void WakePhraseListener::startSession()
{
    teardownSession();
    RecognitionRequest request;
    request.modelPath = LocalWhisperService::shared().shortPhraseModelFile().value_or(QString());
    request.language = recognitionLanguage;
    request.deviceId = AudioDeviceHelper::shared().selectedDeviceID().value_or(QString());
    SpeechRecognizer& recognizer = SpeechRecognizer::shared();
    if (!recognizer.isAvailable(request)) {
        // Nothing can listen without a model: say so rather than look as if listening.
        log(QStringLiteral("[VoiceActivation] Speech recognizer not available (no on-device model downloaded)"));
        setRecognizerAvailable(false);
        m_restartTask.cancel();
        setIsListening(false);
        return;
    }
    setRecognizerAvailable(true);
    log(QStringLiteral("[VoiceActivation] Using on-device recognition"));
    const Outcome<quint64> started = recognizer.start(request);
    if (!started) {
        log(QStringLiteral("[VoiceActivation] Audio engine start failed: ") + started.error());
        handleRecognitionError(RecognitionError::audioFailed);
        return;
    }
    m_session = started.value();
    setIsListening(true);
    log(QStringLiteral("[VoiceActivation] Recognition session started"));
}

void WakePhraseListener::teardownSession()
{
    if (m_session) {
        SpeechRecognizer::shared().stop(m_session);
        m_session = 0;
    }
    setLastHeardText(QString());
}

// ---- reports ----

void WakePhraseListener::handleRecognitionResult(quint64 session, const QString& text, bool isFinal)
{
    if (!session || session != m_session)
        return; // a session that has been stopped or replaced
    setLastHeardText(text);
    m_consecutiveErrors = 0;
    const int length = text::characterCount(text);
    if (!text.trimmed().isEmpty())
        log(QStringLiteral("[VoiceActivation] Heard: %1 chars (isFinal: %2)").arg(length).arg(boolText(isFinal)));
    if (matchesWakePhrase(text)) {
        log(QStringLiteral("[VoiceActivation] ✅ Wake phrase detected (%1 chars)").arg(length));
        pauseForDictation();
        m_dictationStart = Clock::shared().singleShot(wakeToDictationDelay, this, [] {
            log(QStringLiteral("[VoiceActivation] Starting dictation via voice activation"));
            DictationControl::shared().startDictation(false);
        });
        return;
    }
    if (isFinal) {
        log(QStringLiteral("[VoiceActivation] Session completed (isFinal), restarting..."));
        scheduleRestart(restartDelay);
    }
}

void WakePhraseListener::handleRecognitionFailure(quint64 session, int code, const QString& description)
{
    if (!session || session != m_session)
        return;
    if (code == RecognitionError::sessionEnded) {
        log(QStringLiteral("[VoiceActivation] Session ended normally (code %1), restarting...").arg(code));
        scheduleRestart(restartDelay);
        return;
    }
    log(QStringLiteral("[VoiceActivation] Recognition error: %1 (code %2)").arg(description).arg(code));
    handleRecognitionError(code);
}

void WakePhraseListener::handleRecognitionError(int code)
{
    teardownSession();
    m_lastErrorWasModel = code == RecognitionError::modelFailed;
    if (!isListening()) {
        // A start (the switch, the launch, a resume) that did not get as far
        // as listening is not retried.
        giveUp();
        return;
    }
    const int attempt = ++m_consecutiveErrors;
    if (attempt >= maxConsecutiveErrors) {
        log(QStringLiteral("[VoiceActivation] Too many consecutive errors (%1), stopping").arg(attempt));
        giveUp();
        return;
    }
    const Milliseconds delay = errorRestartDelay(attempt);
    log(QStringLiteral("[VoiceActivation] Scheduling restart after error (attempt %1, delay %2s)")
            .arg(attempt)
            .arg(QString::asprintf("%.1f", double(delay.count()) / 1000.0)));
    scheduleRestart(delay);
}

Milliseconds WakePhraseListener::errorRestartDelay(int consecutiveErrors)
{
    const double seconds = std::min(30.0, 0.5 * std::pow(2.0, std::max(0, consecutiveErrors - 1)));
    return Milliseconds(qint64(std::llround(seconds * 1000)));
}

void WakePhraseListener::scheduleRestart(Milliseconds delay)
{
    if (!isListening())
        return;
    m_restartTask = Clock::shared().singleShot(delay, this, [this] {
        if (AppState::shared().voiceActivationEnabled())
            startSession();
        else
            setIsListening(false);
    });
}

void WakePhraseListener::giveUp()
{
    m_restartTask.cancel();
    setIsListening(false);
    if (hasGivenUp())
        return;
    setHasGivenUp(true);
    // Switched on, yet nothing listens: the user is told, and the switches
    // no longer show it as listening.
    log(QStringLiteral("[VoiceActivation] Gave up listening until a microphone is connected"));
    DictationControl::shared().tellVoiceActivationStopped(m_lastErrorWasModel);
}

void WakePhraseListener::handleDevicesChange()
{
    if (!hasGivenUp() || !AppState::shared().voiceActivationEnabled())
        return;
    // Only a microphone there to listen with is worth another try.
    const QList<AudioInputDevice> devices = AudioInput::shared().devices();
    if (MicrophoneChoice::deviceInUse(devices, MicrophoneChoice::storedDeviceId()).isEmpty())
        return;
    log(QStringLiteral("[VoiceActivation] A microphone is there again, starting listening..."));
    startListening();
}

void WakePhraseListener::handleConfigurationChange(quint64 session)
{
    if (!isListening() || session != m_session)
        return;
    log(QStringLiteral("[VoiceActivation] 🔄 Audio configuration changed (device switch detected), restarting session..."));
    scheduleRestart(configurationChangeDelay);
}

void WakePhraseListener::startWithNewModel()
{
    // Switched on while there was no model (the card offered one): the
    // download is what the switch waited for.
    if (isRecognizerAvailable() || isListening() || !AppState::shared().voiceActivationEnabled())
        return;
    log(QStringLiteral("[VoiceActivation] A model was downloaded, starting listening..."));
    startListening();
}

void WakePhraseListener::handleSystemWake()
{
    if (!AppState::shared().voiceActivationEnabled())
        return;
    log(QStringLiteral("[VoiceActivation] System woke up, restarting listening..."));
    stopListening();
    m_restartTask = Clock::shared().singleShot(systemWakeDelay, this, [this] { startListening(); });
}

// ---- the wake phrase ----

bool WakePhraseListener::matchesWakePhrase(const QString& transcript) const
{
    return matchesWakePhrase(transcript, AppState::shared().voiceActivationWakePhrase());
}

bool WakePhraseListener::matchesWakePhrase(const QString& transcript, const QString& wakePhrase)
{
    const QString trimmed = wakePhrase.trimmed();
    if (trimmed.isEmpty())
        return false;
    const QString phrase = text::folded(trimmed);
    const QString folded = text::folded(transcript);
    const QString tail = trailingCharacters(folded, 2 * text::characterCount(phrase) + 20);
    if (tail.contains(phrase))
        return true;

    const QStringList words = text::splitOnBlanks(phrase);
    if (words.size() < 2)
        return false;
    qsizetype from = 0;
    for (const QString& word : words) {
        const int length = text::characterCount(word);
        const QString stem = text::leadingCharacters(word, std::max(3, length - 2));
        const qsizetype found = tail.indexOf(stem, from);
        if (found < 0)
            return false;
        from = found + stem.size();
    }
    return true;
}

// ---- published values ----

void WakePhraseListener::setLastHeardText(const QString& text)
{
    if (m_lastHeardText == text)
        return;
    m_lastHeardText = text;
    emit lastHeardTextChanged();
}

} // namespace parlen
