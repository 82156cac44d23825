#pragma once
// Scripted stand-ins for everything the dictation engine drives: the capture
// services, the on-device engine, the cloud transcription and rewriting,
// sounds, toasts, the feedback windows and the audio history.
// A scripted operation succeeds, fails with an error, or hangs until the
// test releases it; each records how it was called.

#include "base/Clock.h"
#include "base/Outcome.h"
#include "core/services/AudioHistoryService.h"
#include "core/services/ToastManager.h"
#include "core/services/LocalWhisperService.h"
#include "dictation/FeedbackWindows.h"
#include "input/AudioRecorder.h"
#include "input/SoundFeedbackService.h"
#include "input/VoiceActivationService.h"
#include "messages/CommunityStatsService.h"
#include "processing/StyleApplicationService.h"
#include "processing/TextProcessor.h"
#include "transcription/SpeechAvailability.h"
#include "transcription/OpenAIRealtimeTranscriptionService.h"
#include "transcription/SonioxService.h"
#include "transcription/WhisperService.h"

#include <QFile>
#include <QStringList>
#include <QUrl>
#include <QtEndian>

#include <coroutine>
#include <functional>
#include <optional>
#include <vector>

namespace parlen::test {

// Suspends whoever awaits it until `open()`.
class Gate {
public:
    struct Awaiter {
        Gate* gate;
        bool await_ready() const { return gate->m_open; }
        void await_suspend(std::coroutine_handle<> handle) { gate->m_waiters.push_back(handle); }
        void await_resume() const { }
    };
    Awaiter wait() { return { this }; }
    void open()
    {
        m_open = true;
        auto waiters = std::move(m_waiters);
        m_waiters.clear();
        for (auto handle : waiters)
            handle.resume();
    }
    bool hasWaiters() const { return !m_waiters.empty(); }

private:
    bool m_open = false;
    std::vector<std::coroutine_handle<>> m_waiters;
};

// How a scripted operation ends.
struct Script {
    enum Step { succeed, fail, hang };
    Step step = succeed;
    QString error = QStringLiteral("scripted failure");
    // When a hanging operation is released: succeed, or fail with `error`.
    bool failWhenReleased = false;

    static Script ok() { return {}; }
    static Script failing(QString error) { return { fail, std::move(error), false }; }
    static Script hanging() { return { hang, QStringLiteral("scripted failure"), false }; }

    // Runs the script: true for success.
    QCoro::Task<bool> run(Gate& gate) const
    {
        if (step == fail)
            co_return false;
        if (step == hang) {
            co_await gate.wait();
            co_return !failWhenReleased;
        }
        co_return true;
    }
};

class FakeSonioxService : public SonioxService {
public:
    bool isStreaming() const override { return streaming; }
    bool isConnected() const override { return connected; }
    QString partialText() const override { return partial; }
    void setPartialText(const QString& text) override
    {
        partial = text;
        emit partialTextChanged();
    }
    quint64 streamId() const override { return currentStream; }
    QList<SonioxToken> tokensWithConfidence() const override { return tokens; }
    bool isFinalizingTranscription() const override { return finalizing; }
    bool isTranslationMode() const override { return translating; }
    std::optional<QUrl> currentRecordingURL() const override { return recording; }

    // The live text as `finals` final tokens followed by non-final ones.
    void setLive(const QString& text, int finals)
    {
        tokens.clear();
        for (int i = 0; i < finals; ++i)
            tokens.append({ QStringLiteral("t"), true, 0.9 });
        tokens.append({ QStringLiteral("n"), false, 0.5 });
        setPartialText(text);
    }

    QCoro::Task<Outcome<>> startStreaming(std::optional<QString> target) override
    {
        startCalls.push_back(target);
        const Script script = startScript;
        const bool ok = co_await script.run(startGate);
        if (!ok)
            co_return Outcome<>::failure(script.error);
        ++currentStream;
        streaming = true;
        connected = true;
        co_return Outcome<>::success();
    }
    QCoro::Task<QString> stopStreaming() override
    {
        ++stopCalls;
        if (stopDelay.count() > 0)
            co_await Clock::shared().sleep(stopDelay);
        streaming = false;
        connected = false;
        co_return QString(finalText); // a copy: `co_return member;` would move the member out
    }
    QCoro::Task<> startEarlyConnection() override
    {
        ++earlyConnectCalls;
        co_return;
    }
    void startEarlyPreBuffering() override { ++preBufferCalls; }
    void cancelEarlyConnection() override { ++cancelEarlyCalls; }

    int earlyConnectCalls = 0;
    int preBufferCalls = 0;
    int cancelEarlyCalls = 0;
    bool streaming = false;
    bool connected = false;
    QString partial;
    QList<SonioxToken> tokens;
    bool finalizing = false;
    bool translating = false;
    std::optional<QUrl> recording;
    quint64 currentStream = 0;
    QString finalText = QStringLiteral("final soniox text");
    Script startScript;
    Gate startGate;
    Milliseconds stopDelay { 0 };
    std::vector<std::optional<QString>> startCalls;
    int stopCalls = 0;
};

class FakeOpenAIRealtime : public OpenAIRealtimeTranscriptionService {
public:
    bool isStreaming() const override { return streaming; }
    bool isConnected() const override { return connected; }
    QString partialText() const override { return partial; }
    quint64 streamId() const override { return currentStream; }

    QCoro::Task<Outcome<>> startStreaming() override
    {
        ++startCalls;
        const Script script = startScript;
        const bool ok = co_await script.run(startGate);
        if (!ok)
            co_return Outcome<>::failure(script.error);
        ++currentStream;
        streaming = true;
        connected = true;
        co_return Outcome<>::success();
    }
    QCoro::Task<QString> stopStreaming() override
    {
        ++stopCalls;
        streaming = false;
        connected = false;
        co_return QString(finalText);
    }
    void resetText() override
    {
        ++resetCalls;
        partial.clear();
    }
    void setPartial(const QString& text)
    {
        partial = text;
        emit partialTextChanged();
    }
    QCoro::Task<> startEarlyConnection() override
    {
        ++earlyConnectCalls;
        co_return;
    }
    void startEarlyPreBuffering() override { ++preBufferCalls; }
    void cancelEarlyConnection() override { ++cancelEarlyCalls; }

    int earlyConnectCalls = 0;
    int preBufferCalls = 0;
    int cancelEarlyCalls = 0;

    QString finalText = QStringLiteral("final openai text");
    bool streaming = false;
    bool connected = false;
    QString partial;
    quint64 currentStream = 0;
    Script startScript;
    Gate startGate;
    int startCalls = 0;
    int stopCalls = 0;
    int resetCalls = 0;
};

class FakeLocalWhisper : public LocalWhisperService {
    static double wavSeconds(const QUrl& file)
    {
        QFile wav(file.toLocalFile());
        if (!wav.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray header = wav.read(44);
        if (header.size() < 44 || !header.startsWith("RIFF"))
            return 0;
        const auto field = [&](int offset) { return qFromLittleEndian<quint32>(header.constData() + offset); };
        const quint32 bytesPerSecond = field(28);
        return bytesPerSecond ? double(wav.size() - 44) / bytesPerSecond : 0;
    }

public:
    // A download still waiting at the end of a test finishes now, while the
    // engine still exists: nobody awaits it (the dictation engine starts it and
    // leaves it to run), so left waiting its coroutine frame would never be freed.
    ~FakeLocalWhisper() override { downloadGate.open(); }

    void setLoaded(bool value) { setIsModelLoaded(value); }
    void addDownloaded(WhisperModelSize size)
    {
        QSet<WhisperModelSize> sizes = downloadedModels();
        sizes.insert(size);
        setDownloadedModels(sizes);
    }
    void setActive(std::optional<WhisperModelSize> size) { setActiveModel(size); }
    void setProgress(double value) { setDownloadProgress(value); }
    void setStreaming(bool value) { setIsStreaming(value); }
    void setFinalizing(bool value) { setIsFinalizingTranscription(value); }

    QCoro::Task<Outcome<Transcription>> transcribe(const QUrl& file) override
    {
        transcribed.push_back(file);
        transcribedSeconds.push_back(wavSeconds(file));
        if (!transcribeError.isEmpty())
            co_return Outcome<Transcription>::failure(transcribeError);
        co_return Transcription { transcript, language };
    }

    QCoro::Task<Outcome<>> preloadActiveModel() override
    {
        ++preloadCalls;
        const Script script = preloadScript;
        const bool ok = co_await script.run(preloadGate);
        if (!ok)
            co_return Outcome<>::failure(script.error);
        setIsModelLoaded(loadsModel);
        co_return Outcome<>::success();
    }
    QCoro::Task<> downloadModel(WhisperModelSize size) override
    {
        downloadCalls.push_back(size);
        setDownloadingModel(size);
        co_await downloadGate.wait();
        setDownloadingModel(std::nullopt);
        addDownloaded(size);
    }
    QCoro::Task<QString> stopStreaming() override
    {
        ++stopStreamingCalls;
        setIsStreaming(false);
        co_return QString();
    }

    QString transcript = QStringLiteral("Dobrý den, tohle je diktát.");
    std::optional<QString> language;
    QString transcribeError;
    std::vector<QUrl> transcribed;
    // How much audio each transcribed file held when it was given, for a WAV
    // file (16-bit mono); 0 for any other file.
    std::vector<double> transcribedSeconds;
    // Whether a successful preload leaves the model loaded.
    bool loadsModel = true;
    Script preloadScript;
    Gate preloadGate;
    Gate downloadGate;
    int preloadCalls = 0;
    std::vector<WhisperModelSize> downloadCalls;
    int stopStreamingCalls = 0;
};

class FakeAudioRecorder : public AudioRecorder {
public:
    QCoro::Task<Outcome<QUrl>> startRecording() override
    {
        ++startCalls;
        const Script script = startScript;
        const bool ok = co_await script.run(startGate);
        if (!ok)
            co_return Outcome<QUrl>::failure(script.error);
        recording = true;
        co_return Outcome<QUrl>(file);
    }
    std::optional<QUrl> stopRecording() override
    {
        ++stopCalls;
        const bool was = recording;
        recording = false;
        return was ? std::optional<QUrl>(file) : std::nullopt;
    }
    void deleteRecording() override { ++deleteCalls; }
    void deleteRecordingFile(const QUrl& url) override
    {
        ++deleteCalls;
        deletedFiles.push_back(url);
    }
    double peakAudioLevel() const override { return peak; }
    double averageAudioLevel() const override { return average; }

    double peak = 0.6;
    double average = 0.2;
    QUrl file = QUrl::fromLocalFile(QStringLiteral("/run/parlen/parlen_0A1B.m4a"));
    bool recording = false;
    Script startScript;
    Gate startGate;
    int startCalls = 0;
    int stopCalls = 0;
    int deleteCalls = 0;
    std::vector<QUrl> deletedFiles;
};

struct FakeSounds : SoundFeedbackService {
    std::vector<FeedbackSound> played;
    void play(FeedbackSound sound) override { played.push_back(sound); }
};

struct FakeVoiceActivation : VoiceActivationService {
    int resumes = 0;
    int starts = 0;
    void scheduleResumeAfterDictation() override { ++resumes; }
    void startListening() override { ++starts; }
};

struct FakeSpeech : SpeechAvailability {
    bool available = true;
    bool isAvailable() const override { return available; }
};

struct FakeToasts : ToastManager {
    QStringList errors; // titles
    QStringList errorMessages;
    QStringList infos;  // titles
    QStringList infoMessages;
    void showError(const QString& title, const QString& message) override
    {
        errors << title;
        errorMessages << message;
    }
    void showInfo(const QString& title, const QString& message) override
    {
        infos << title;
        infoMessages << message;
    }
};

struct FakePreview : NullRealtimePreviewController {
    std::vector<RealtimePreviewMode> shown;
    int hides = 0;
    int processingSwitches = 0;
    bool visible = false;
    // What the last switch to the processing look showed.
    std::optional<QString> processingText;
    std::optional<QString> processingStyle;
    void show(RealtimePreviewMode mode) override
    {
        shown.push_back(mode);
        visible = true;
    }
    void hide() override
    {
        ++hides;
        visible = false;
    }
    void switchToProcessing(const std::optional<QString>& text, const std::optional<QString>& style) override
    {
        ++processingSwitches;
        processingText = text;
        processingStyle = style;
    }
};

struct FakePostDictationPanel : PostDictationPanel {
    struct Shown {
        QString text;
        std::optional<QUuid> presetId;
    };
    std::vector<Shown> shown;
    void show(const QString& text, const std::optional<QUuid>& presetId) override { shown.push_back({ text, presetId }); }
};

struct FakeCommunityStats : CommunityStatsService {
    int sends = 0;
    void sendStatsIfNeeded() override { ++sends; }
};

struct FakeAudioHistory : AudioHistoryService {
    std::vector<QUrl> saved;
    std::optional<QString> name = QStringLiteral("5B1E0C52-0000-4000-8000-00000000A0D1.m4a");
    void cleanupOldFiles() override { }
    std::optional<QString> saveAudio(const QUrl& recording) override
    {
        saved.push_back(recording);
        return name;
    }
};

// The cloud file transcription: answers with `text`, or fails with `error`.
class FakeWhisperService : public WhisperService {
public:
    QCoro::Task<WhisperResult> transcribe(QString filePath, std::optional<QString> language, CancelToken) override
    {
        calls.push_back({ filePath, language });
        // Each call takes its answer now, whatever the test changes later.
        WhisperResult result;
        if (error)
            result.error = *error;
        else if (answerFor)
            result.text = answerFor(filePath);
        else
            result.text = answers.isEmpty() ? text : answers.takeFirst();
        const Milliseconds wait = delays.isEmpty() ? delay : delays.takeFirst();
        if (wait > Milliseconds(0))
            co_await Clock::shared().sleep(wait);
        co_return result;
    }
    struct Call {
        QString filePath;
        std::optional<QString> language;
    };
    QString text = QStringLiteral("Dobrý den, tohle je diktát.");
    std::optional<WhisperError> error;
    std::vector<Call> calls;
    // Answers of the next calls in order (then `text`), and how long each call
    // takes (virtual time; then `delay`).
    QStringList answers;
    // When set, answers every call from the file it is given.
    std::function<QString(const QString& filePath)> answerFor;
    QList<Milliseconds> delays;
    Milliseconds delay { 0 };
};

// The cloud rewrite. It answers `rewrite(text)` after `delay` (virtual time),
// or gives the text back unchanged when `fails` (as the real one does on any
// failure; `tryProcess` fails then with `failure`). A cancelled request ends at
// once with the text unchanged.
class FakeTextProcessor : public TextProcessor {
public:
    struct Call {
        QString text;
        QString prompt;
        bool constrained;
    };
    QCoro::Task<QString> process(QString text, QString systemPrompt, bool constrained, CancelToken cancel) override
    {
        const parlen::Outcome<QString> rewritten = co_await tryProcess(text, systemPrompt, constrained, cancel);
        co_return rewritten ? rewritten.value() : text;
    }
    QCoro::Task<parlen::Outcome<QString>> tryProcess(QString text, QString systemPrompt, bool constrained, CancelToken cancel) override
    {
        calls.push_back({ text, systemPrompt, constrained });
        if (delay.count() > 0) {
            const bool completed = co_await Clock::shared().sleep(delay, cancel);
            if (!completed) {
                ++cancelled;
                co_return parlen::Outcome<QString>::failure(QString());
            }
        }
        ++answered;
        if (fails)
            co_return parlen::Outcome<QString>::failure(failure);
        co_return rewrite(text);
    }

    std::function<QString(const QString&)> rewrite = [](const QString& text) { return text.toUpper(); };
    bool fails = false;
    QString failure = QStringLiteral("The service could not rewrite the text");
    Milliseconds delay { 0 };
    std::vector<Call> calls;
    int answered = 0;
    int cancelled = 0;
};

// The rewrite with the local model.
class FakeStyleService : public StyleApplicationService {
public:
    QCoro::Task<Outcome<QString>> applyStyle(Preset style, QString text, CancelToken = {}) override
    {
        calls.push_back({ style.name, text });
        if (!error.isEmpty())
            co_return Outcome<QString>::failure(error);
        co_return QStringLiteral("[local] ") + text;
    }
    bool isAvailable() const override { return error.isEmpty(); }
    std::vector<std::pair<QString, QString>> calls;
    QString error;
};

struct FakeErrorPanel : ErrorRecoveryPanel {
    std::vector<DictationErrorInfo> shown;
    int dismissals = 0;
    bool visible = false;
    void show(const DictationErrorInfo& info) override
    {
        shown.push_back(info);
        visible = true;
    }
    void dismiss(bool) override
    {
        ++dismissals;
        visible = false;
    }
};

} // namespace parlen::test
