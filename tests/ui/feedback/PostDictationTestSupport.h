#pragma once
// The services around the post-dictation panel in a test: the store (Czech
// interface, virtual clock), the desktop and its windows, synthetic keys,
// the accessibility interface, the recogniser, a rewriting service, sounds,
// toasts and the wake-phrase listener, each a fake that records. The text
// inserter is the real one (on the fakes).

#include "core/services/ToastManager.h"
#include "input/SoundFeedbackService.h"
#include "input/VoiceActivationService.h"
#include "platform/Accessibility.h"
#include "platform/DesktopEnvironment.h"
#include "platform/GlobalClickMonitor.h"
#include "platform/KeyInjector.h"
#include "platform/SpeechRecognizer.h"
#include "platform/Workspace.h"
#include "processing/StyleApplicationService.h"
#include "processing/TextInserter.h"
#include "support/FakeLocalWhisperService.h"
#include "support/QuietStore.h"

#include <QCoreApplication>

namespace parlen::test {

// Rewrites as "<preset name>: <text>", or fails with `error`.
class RewriteService : public StyleApplicationService {
public:
    QCoro::Task<Outcome<QString>> applyStyle(Preset style, QString text, CancelToken = {}) override
    {
        calls.append(style.name);
        if (delay.count() > 0)
            co_await Clock::shared().sleep(delay);
        if (!error.isEmpty())
            co_return Outcome<QString>::failure(error);
        co_return QStringLiteral("%1: %2").arg(style.name, text);
    }
    bool isAvailable() const override { return available; }

    bool available = true;
    QString error;
    Milliseconds delay { 0 };
    QStringList calls;
};

struct RecordingSounds : SoundFeedbackService {
    void play(FeedbackSound sound) override { played.push_back(sound); }
    std::vector<FeedbackSound> played;
};

struct PanelToasts : ToastManager {
    void showError(const QString& title, const QString& message) override { shown.append({ title, message }); }
    void showInfo(const QString& title, const QString& message) override { shown.append({ title, message }); }
    QList<QPair<QString, QString>> shown;
};

struct RecordingWakeListener : VoiceActivationService {
    void scheduleResumeAfterDictation() override { ++resumes; }
    void pauseForDictation() override { ++pauses; }
    int pauses = 0;
    int resumes = 0;
};

struct ShortPhraseModels : FakeLocalWhisperService {
    std::optional<QString> shortPhraseModelFile() const override { return model; }
    std::optional<QString> model;
};

struct PanelServices : QuietStoreEnvironment {
    FakeDesktopEnvironment desktop;
    ScopedInstall<DesktopEnvironment> installDesktop { desktop };
    FakeGlobalClickMonitor clicks;
    ScopedInstall<GlobalClickMonitor> installClicks { clicks };
    FakeWorkspace workspace;
    ScopedInstall<Workspace> installWorkspace { workspace };
    FakeKeyInjector keys;
    ScopedInstall<KeyInjector> installKeys { keys };
    FakeAccessibility accessibility;
    ScopedInstall<Accessibility> installAccessibility { accessibility };
    FakeSpeechRecognizer recognizer;
    ScopedInstall<SpeechRecognizer> installRecognizer { recognizer };
    ShortPhraseModels models;
    ScopedInstall<LocalWhisperService> installModels { models };
    RewriteService rewriter;
    ScopedInstall<StyleApplicationService> installRewriter { rewriter };
    RecordingSounds sounds;
    ScopedInstall<SoundFeedbackService> installSounds { sounds };
    PanelToasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    RecordingWakeListener wake;
    ScopedInstall<VoiceActivationService> installWake { wake };
    TextInserter inserter;
    ScopedInstall<TextInserter> installInserter { inserter };

    // Delivers queued work, then moves time on.
    void advance(int milliseconds)
    {
        VirtualClock::settle();
        QCoreApplication::sendPostedEvents();
        clock.advance(Milliseconds(milliseconds));
        VirtualClock::settle();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

inline Preset preset(const QString& name, bool enabled = true)
{
    Preset p;
    p.name = name;
    p.icon = QStringLiteral("wand.and.stars");
    p.isEnabled = enabled;
    return p;
}

inline TargetWindow window(quint32 id, const QString& className = QStringLiteral("Gedit"))
{
    TargetWindow w;
    w.id = id;
    w.pid = 4000 + id;
    w.instanceName = className.toLower();
    w.className = className;
    return w;
}

} // namespace parlen::test
