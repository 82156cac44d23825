// Ending a dictation by voice: with voice activation on, the live texts of the
// transcription services are watched for the stop phrase (the dictation stops
// as if the trigger key were released, and the phrase is cut from the final
// text) and the cancel phrase (the dictation is thrown away).
//
// Phrases are compared without diacritics and case. Folding works one
// user-perceived character at a time and remembers where each folded piece
// came from, so a cut found in the folded text falls between whole
// characters of the original even where folding changes the text's length.
#include "dictation/DictationManager.h"

#include "core/store/AppState.h"
#include "base/Log.h"
#include "core/services/LocalWhisperService.h"
#include "input/HotKeyManager.h"
#include "core/text/TextUnits.h"
#include "transcription/OpenAIRealtimeTranscriptionService.h"
#include "transcription/SonioxService.h"

#include <QTextBoundaryFinder>

namespace parlen {

namespace {

// The last `count` user-perceived characters of `text`.
QString lastCharacters(const QString& text, int count)
{
    if (count <= 0)
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype start = text.size();
    for (int i = 0; i < count; ++i) {
        const qsizetype previous = finder.toPreviousBoundary();
        if (previous < 0)
            break;
        start = previous;
    }
    return text.mid(start);
}

QString normalized(const QString& text)
{
    return text::foldedWithMap(text).text;
}

} // namespace

namespace {

// Whether the phrase found at `at` of `folded` stands as words of its own on
// its left: "stop" is not said inside "nonstop". `before` is the folded text
// that precedes `folded`, if any.
bool startsAWord(const QString& folded, qsizetype at, const QString& phrase, QStringView before = {})
{
    if (phrase.isEmpty() || !phrase.front().isLetterOrNumber())
        return true;
    if (at > 0)
        return !folded.at(at - 1).isLetterOrNumber();
    return before.isEmpty() || !before.back().isLetterOrNumber();
}

} // namespace

bool DictationManager::textEndsWithPhrase(const QString& text, const QString& phrase)
{
    const QString p = normalized(phrase);
    if (p.isEmpty())
        return false;
    const int window = int(double(text::characterCount(p)) * 1.5) + 10;
    // Only the end of the text can match: fold a generous tail of it (a
    // character folds into at most one), then keep the window.
    const QString tail = normalized(lastCharacters(text, 2 * window + 16));
    const QString t = lastCharacters(tail, window);
    const QStringView before = QStringView(tail).left(tail.size() - t.size());
    for (qsizetype at = t.indexOf(p); at >= 0; at = t.indexOf(p, at + 1)) {
        const qsizetype end = at + p.size();
        const bool endsAWord = end == t.size() || t.at(end) == u'.' || t.at(end) == u',' || t.at(end) == u' ';
        if (endsAWord && startsAWord(t, at, p, before))
            return true;
    }
    return false;
}

std::optional<QString> DictationManager::textBeforeLastPhrase(const QString& text, const QString& phrase)
{
    const QString p = normalized(phrase);
    if (p.isEmpty())
        return std::nullopt;
    const text::FoldedText folded = text::foldedWithMap(text);
    qsizetype at = folded.text.lastIndexOf(p);
    while (at >= 0 && !startsAWord(folded.text, at, p))
        at = at > 0 ? folded.text.lastIndexOf(p, at - 1) : -1;
    if (at < 0)
        return std::nullopt;
    const int cut = folded.sourceRange(int(at), int(p.size())).first;
    return text.left(cut).trimmed();
}

void DictationManager::startStopPhraseMonitoring()
{
    auto& store = AppState::shared();
    if (!store.voiceActivationEnabled())
        return;
    const QString phrase = store.voiceActivationStopPhrase().trimmed();
    if (phrase.isEmpty())
        return;
    m_detectedStopPhrase.reset();
    log(QStringLiteral("[VoiceActivation] Starting stop phrase monitoring for: '%1'").arg(phrase));
    watchLiveTexts(true, phrase);
}

void DictationManager::startCancelPhraseMonitoring()
{
    auto& store = AppState::shared();
    if (!store.voiceActivationEnabled())
        return;
    const QString phrase = store.voiceActivationCancelPhrase().trimmed();
    if (phrase.isEmpty())
        return;
    log(QStringLiteral("[VoiceActivation] Starting cancel phrase monitoring for: '%1'").arg(phrase));
    watchLiveTexts(false, phrase);
}

void DictationManager::watchLiveTexts(bool stopPhrase, const QString& phrase)
{
    QList<QMetaObject::Connection>& connections = stopPhrase ? m_stopPhraseConnections : m_cancelPhraseConnections;
    for (const QMetaObject::Connection& connection : std::as_const(connections))
        disconnect(connection);
    connections.clear();
    (stopPhrase ? m_stopPhraseMonitoring : m_cancelPhraseMonitoring) = true;

    // Whichever service runs feeds the monitor.
    auto* soniox = &SonioxService::shared();
    auto* openAI = &OpenAIRealtimeTranscriptionService::shared();
    auto* whisper = &LocalWhisperService::shared();
    connections << connect(soniox, &SonioxService::partialTextChanged, this,
                           [this, stopPhrase, phrase, soniox] { deliverPhrase(stopPhrase, phrase, soniox->partialText()); })
                << connect(openAI, &OpenAIRealtimeTranscriptionService::partialTextChanged, this,
                           [this, stopPhrase, phrase, openAI] { deliverPhrase(stopPhrase, phrase, openAI->partialText()); })
                << connect(whisper, &LocalWhisperService::partialTextChanged, this,
                           [this, stopPhrase, phrase, whisper] { deliverPhrase(stopPhrase, phrase, whisper->partialText()); });
    // Each source's current text counts too.
    for (const QString& current : { soniox->partialText(), openAI->partialText(), whisper->partialText() })
        deliverPhrase(stopPhrase, phrase, current);
}

void DictationManager::deliverPhrase(bool stopPhrase, QString phrase, QString text)
{
    // A monitor that was stopped while a value was on its way ignores it.
    if (stopPhrase ? !m_stopPhraseMonitoring : !m_cancelPhraseMonitoring)
        return;
    if (m_state != DictationState::recording || text.isEmpty())
        return;
    if (!textEndsWithPhrase(text, phrase))
        return;
    const int characters = text::characterCount(text);
    if (stopPhrase) {
        log(QStringLiteral("[VoiceActivation] Stop phrase detected (%1 chars)").arg(characters));
        handleStopPhraseDetected(phrase);
    } else {
        log(QStringLiteral("[VoiceActivation] Cancel phrase detected (%1 chars)").arg(characters));
        handleCancelPhraseDetected();
    }
}

void DictationManager::stopStopPhraseMonitoring()
{
    if (!m_stopPhraseMonitoring)
        return;
    log(QStringLiteral("[VoiceActivation] Stopping stop phrase monitoring"));
    for (const QMetaObject::Connection& connection : std::as_const(m_stopPhraseConnections))
        disconnect(connection);
    m_stopPhraseConnections.clear();
    m_stopPhraseMonitoring = false;
}

void DictationManager::stopCancelPhraseMonitoring()
{
    if (!m_cancelPhraseMonitoring)
        return;
    log(QStringLiteral("[VoiceActivation] Stopping cancel phrase monitoring"));
    for (const QMetaObject::Connection& connection : std::as_const(m_cancelPhraseConnections))
        disconnect(connection);
    m_cancelPhraseConnections.clear();
    m_cancelPhraseMonitoring = false;
}

void DictationManager::handleStopPhraseDetected(const QString& phrase)
{
    stopStopPhraseMonitoring();
    m_detectedStopPhrase = phrase;
    log(QStringLiteral("[VoiceActivation] Stored stop phrase for removal: '%1'").arg(phrase));
    QMetaObject::invokeMethod(this, [this] {
        log(QStringLiteral("[VoiceActivation] Stopping dictation (stop phrase)"));
        stopDictation();
    }, Qt::QueuedConnection);
}

void DictationManager::handleCancelPhraseDetected()
{
    stopStopPhraseMonitoring();
    stopCancelPhraseMonitoring();
    HotKeyManager& keys = HotKeyManager::shared();
    keys.setIsHandsFreeMode(false);
    keys.refreshCancellableModeFlag();
    keys.setIsCommandMode(false);
    keys.refreshCancellableModeFlag();
    keys.setIsCommandHandsFreeMode(false);
    keys.refreshCancellableModeFlag();
    keys.setIsKeyDown(false);
    log(QStringLiteral("[VoiceActivation] Cancelling recording (cancel phrase)"));
    QMetaObject::invokeMethod(this, [this] { cancelRecording(); }, Qt::QueuedConnection);
}

QString DictationManager::removeStopPhrase(const QString& text)
{
    if (!m_detectedStopPhrase)
        return text;
    const QString phrase = *m_detectedStopPhrase;
    m_detectedStopPhrase.reset();
    const std::optional<QString> before = textBeforeLastPhrase(text, phrase);
    if (!before) {
        log(QStringLiteral("[VoiceActivation] ⚠️ Stop phrase not found in final text, returning as-is"));
        return text;
    }
    log(QStringLiteral("[VoiceActivation] Removed stop phrase from transcription: %1 chars → %2 chars")
            .arg(text::characterCount(text))
            .arg(text::characterCount(*before)));
    return *before;
}

} // namespace parlen
