// Speculative rewrite: while a realtime dictation pauses (the text has made no
// progress for 1.5 s and holds at least 200 characters), the text is already
// sent to the selected preset's language model. When the dictation ends and
// the pipeline is about to rewrite exactly that text with exactly that
// prompt, it takes the kept answer instead of asking again.
//
// One answer is kept at most. Any progress of the text after the launch
// cancels the request and drops its answer. An answer that equals its input
// is not kept: the rewriting service gives its input back when it fails, and
// a failure must not stand in for a rewrite.
#include "dictation/DictationManager.h"

#include "core/store/AppState.h"
#include "base/Log.h"
#include "processing/HallucinationDetector.h"
#include "processing/TextProcessor.h"
#include "core/text/TextUnits.h"
#include "transcription/OpenAIRealtimeTranscriptionService.h"
#include "transcription/SonioxService.h"

namespace parlen {

namespace {
constexpr Milliseconds speculativeWaitPoll { 100 };
constexpr int speculativeWaitPolls = 30;
} // namespace

void DictationManager::startSpeculativePauseMonitor()
{
    m_speculativePauseMonitor.cancel();
    m_lastFinalTokenCount = 0;
    m_lastFinalTokenCountChangeTime = Clock::shared().monotonic();
    m_speculativePauseMonitor = Clock::shared().repeating(speculativeTick, this, [this] { checkSpeculativePause(); });
    log(QStringLiteral("[DictationManager] Speculative pause monitor started"));
}

void DictationManager::stopPauseMonitorOnly()
{
    m_speculativePauseMonitor.cancel();
}

void DictationManager::stopSpeculativePauseMonitor()
{
    m_speculativePauseMonitor.cancel();
    cancelSpeculativeTask();
    m_lastFinalTokenCount = 0;
    m_lastFinalTokenCountChangeTime = Clock::shared().monotonic();
}

void DictationManager::checkSpeculativePause()
{
    // Only the live text of a recording may be sent.
    if (m_state != DictationState::recording)
        return;
    int measure = 0;
    QString text;
    switch (m_capture) {
    case Capture::soniox: {
        auto& soniox = SonioxService::shared();
        for (const SonioxToken& token : soniox.tokensWithConfidence())
            measure += token.isFinal ? 1 : 0;
        text = soniox.partialText();
        break;
    }
    case Capture::openAIRealtime:
        text = OpenAIRealtimeTranscriptionService::shared().partialText();
        measure = text::characterCount(text);
        break;
    case Capture::file:
    case Capture::earlyRecording:
    case Capture::none:
        return;
    }

    const Milliseconds now = Clock::shared().monotonic();
    if (measure == m_lastFinalTokenCount) {
        if (now - m_lastFinalTokenCountChangeTime >= speculativePause
            && text::characterCount(text) >= speculativeMinimumCharacters && !m_speculativeCancel && !m_speculativeResult)
            launchSpeculativeProcessing(text);
        return;
    }
    m_lastFinalTokenCount = measure;
    m_lastFinalTokenCountChangeTime = now;
    if (m_speculativeCancel) {
        log(QStringLiteral("[DictationManager] Text changed after speculative launch, cancelling"));
        cancelSpeculativeTask();
    }
}

void DictationManager::cancelSpeculativeTask()
{
    if (m_speculativeCancel)
        m_speculativeCancel->cancel();
    m_speculativeCancel.reset();
    m_speculativeFinished = false;
    m_speculativeResult.reset();
    m_speculativeInputText.reset();
    m_speculativeSystemPrompt.reset();
}

void DictationManager::launchSpeculativeProcessing(const QString& text)
{
    cancelSpeculativeTask();
    auto& store = AppState::shared();
    const std::optional<Preset>& preset = store.selectedPreset();
    if (!preset || preset->systemPrompt.isEmpty())
        return;
    // The same cleaning the pipeline gives the final text.
    QString input = HallucinationDetector::removeTrailingHallucinations(text);
    input = store.applyDictionaryCorrections(input);
    input = store.applyTextExpansions(input);
    m_speculativeInputText = input;
    m_speculativeSystemPrompt = preset->systemPrompt;
    log(QStringLiteral("[DictationManager] Launching speculative GPT call (%1 chars)").arg(text::characterCount(input)));
    auto cancel = std::make_shared<CancelSource>();
    m_speculativeCancel = cancel;
    runSpeculativeRewrite(input, preset->systemPrompt, cancel);
}

QCoro::Task<> DictationManager::runSpeculativeRewrite(QString input, QString prompt, std::shared_ptr<CancelSource> cancel)
{
    QPointer<DictationManager> self(this);
    const QString answer = co_await TextProcessor::shared().process(input, prompt, true, cancel->token());
    // Cancelled meanwhile (the text moved on, the dictation ended): nothing is kept.
    if (!self || cancel->isCancelled() || m_speculativeCancel != cancel)
        co_return;
    m_speculativeFinished = true;
    if (answer == input) {
        log(QStringLiteral("[DictationManager] Speculative GPT gave its input back, not kept (input: %1 chars)")
                .arg(text::characterCount(input)));
        co_return;
    }
    m_speculativeResult = answer;
    log(QStringLiteral("[DictationManager] Speculative GPT completed (input: %1 chars, output: %2 chars)")
            .arg(text::characterCount(input))
            .arg(text::characterCount(answer)));
}

QCoro::Task<std::optional<QString>> DictationManager::takeSpeculativeResult(QString text, Preset preset)
{
    QPointer<DictationManager> self(this);
    const auto sameInput = [&] {
        return m_speculativeInputText && *m_speculativeInputText == text && m_speculativeSystemPrompt
            && *m_speculativeSystemPrompt == preset.systemPrompt;
    };
    if (m_speculativeResult && sameInput()) {
        log(QStringLiteral("[DictationManager] Speculative cache HIT (exact match)"));
        co_return std::optional<QString>(m_speculativeResult); // a copy: the cache keeps it
    }
    if (m_speculativeCancel && !m_speculativeFinished && sameInput()) {
        log(QStringLiteral("[DictationManager] Speculative task running with matching input, waiting..."));
        for (int poll = 0; poll < speculativeWaitPolls; ++poll) {
            co_await Clock::shared().sleep(speculativeWaitPoll);
            if (!self)
                co_return std::nullopt;
            if (m_speculativeResult) {
                log(QStringLiteral("[DictationManager] Speculative cache HIT (waited for completion)"));
                co_return std::optional<QString>(m_speculativeResult); // a copy: the cache keeps it
            }
            if (!m_speculativeCancel || m_speculativeFinished)
                break;
        }
    }
    log(QStringLiteral("[DictationManager] Speculative cache MISS (input: %1 chars vs %2 chars)")
            .arg(m_speculativeInputText ? text::characterCount(*m_speculativeInputText) : 0)
            .arg(text::characterCount(text)));
    co_return std::nullopt;
}

} // namespace parlen
