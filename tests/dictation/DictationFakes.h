#pragma once
// Scripted stand-ins for everything the dictation engine drives: the capture
// services, the on-device engine, sounds, toasts and the feedback windows.
// A scripted operation succeeds, fails with an error, or hangs until the
// test releases it; each records how it was called.

#include "core/Clock.h"
#include "core/Outcome.h"
#include "core/services/ToastManager.h"
#include "core/services/WhisperKitService.h"
#include "dictation/FeedbackWindows.h"
#include "input/AudioRecorder.h"
#include "input/SoundFeedbackService.h"
#include "input/VoiceActivationService.h"
#include "transcription/AppleSpeechService.h"
#include "transcription/OpenAIRealtimeTranscriptionService.h"
#include "transcription/SonioxService.h"

#include <QStringList>
#include <QUrl>

#include <coroutine>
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
    void setPartialText(const QString& text) override { partial = text; }
    quint64 streamId() const override { return currentStream; }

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
        co_return finalText;
    }

    bool streaming = false;
    bool connected = false;
    QString partial;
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
        co_return QStringLiteral("final openai text");
    }
    void resetText() override
    {
        ++resetCalls;
        partial.clear();
    }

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

class FakeWhisperKit : public WhisperKitService {
public:
    void setLoaded(bool value) { setIsModelLoaded(value); }
    void addDownloaded(WhisperModelSize size)
    {
        QSet<WhisperModelSize> sizes = downloadedModels();
        sizes.insert(size);
        setDownloadedModels(sizes);
    }
    void setActive(std::optional<WhisperModelSize> size) { setActiveModel(size); }
    void setStreaming(bool value) { setIsStreaming(value); }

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

    QUrl file = QUrl::fromLocalFile(QStringLiteral("/run/parlen/parlen_0A1B.m4a"));
    bool recording = false;
    Script startScript;
    Gate startGate;
    int startCalls = 0;
    int stopCalls = 0;
    int deleteCalls = 0;
};

struct FakeSounds : SoundFeedbackService {
    std::vector<FeedbackSound> played;
    void play(FeedbackSound sound) override { played.push_back(sound); }
};

struct FakeVoiceActivation : VoiceActivationService {
    int resumes = 0;
    void scheduleResumeAfterDictation() override { ++resumes; }
};

struct FakeSpeech : AppleSpeechService {
    bool available = true;
    bool isAvailable() const override { return available; }
};

struct FakeToasts : ToastManager {
    QStringList errors; // titles
    QStringList infos;  // titles
    void showError(const QString& title, const QString&) override { errors << title; }
    void showInfo(const QString& title, const QString&) override { infos << title; }
};

struct FakePreview : NullRealtimePreviewController {
    std::vector<RealtimePreviewMode> shown;
    int hides = 0;
    int processingSwitches = 0;
    bool visible = false;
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
    void switchToProcessing(const std::optional<QString>&, const std::optional<QString>&) override
    {
        ++processingSwitches;
    }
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
