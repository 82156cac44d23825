#pragma once
// What the history picker tests set up: the virtual clock, a desktop with one
// 1920 × 1080 screen, a store with a history, the audio history, the
// workspace, clipboard and keys of a fake desktop, and a toast recorder.

#include "base/Clock.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/AudioHistoryService.h"
#include "core/services/ToastManager.h"
#include "core/store/AppState.h"
#include "platform/Accessibility.h"
#include "platform/Clipboard.h"
#include "platform/DesktopEnvironment.h"
#include "platform/KeyInjector.h"
#include "platform/SettingsStore.h"
#include "platform/Workspace.h"
#include "processing/TextInserter.h"
#include "support/LogCapture.h"

#include <QCoreApplication>
#include <QStringList>

#include <gtest/gtest.h>

namespace parlen::test {

struct RecordingAudioHistory : AudioHistoryService {
    void cleanupOldFiles() override { }
    void play(const QString& name) override
    {
        played.append(name);
        setPlayback(true, name);
    }
    void stopPlayback() override
    {
        ++stops;
        setPlayback(false, std::nullopt);
    }
    void deleteAudio(const QString& name) override { removed.append(name); }
    void finish() { setPlayback(false, std::nullopt); }

    QStringList played;
    QStringList removed;
    int stops = 0;
};

struct RecordingToasts : ToastManager {
    void showError(const QString& title, const QString& message) override { shown.append({ title, message }); }
    void showInfo(const QString& title, const QString& message) override { shown.append({ title, message }); }
    QList<QPair<QString, QString>> shown;
};

// A record dictated `minutesAgo` minutes before the virtual clock's start.
inline DictationRecord record(const QString& text, int minutesAgo = 1, std::optional<QString> audio = std::nullopt)
{
    return DictationRecord(QUuid::createUuid(), Clock::shared().now().addSecs(-60 * minutesAgo), text, text, std::nullopt,
                           3.5, std::nullopt, audio);
}

// The store and the services around it; the desktop stays the real one.
struct PickerStore {
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    RecordingAudioHistory audio;
    ScopedInstall<AudioHistoryService> installAudio { audio };
    AppState store;
    ScopedInstall<AppState> installStore { store };
    RecordingToasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
};

struct PickerEnvironment : PickerStore {
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    FakeDesktopEnvironment desktop;
    ScopedInstall<DesktopEnvironment> installDesktop { desktop };
    LocalizationManager localization;
    ScopedInstall<LocalizationManager> installLocalization { localization };
    FakeWorkspace workspace;
    ScopedInstall<Workspace> installWorkspace { workspace };
    MemoryClipboard clipboard;
    ScopedInstall<Clipboard> installClipboard { clipboard };
    FakeKeyInjector keys;
    ScopedInstall<KeyInjector> installKeys { keys };
    FakeAccessibility accessibility;
    ScopedInstall<Accessibility> installAccessibility { accessibility };
    TextInserter inserter;
    ScopedInstall<TextInserter> installInserter { inserter };
    LogCapture logs;

    PickerEnvironment() { localization.setCurrentLanguage(AppLanguage::english); }

    // The history, newest first.
    void setHistory(const QList<DictationRecord>& records) { store.setHistory(records); }
    QStringList historyTexts() const
    {
        QStringList texts;
        for (const DictationRecord& r : store.history())
            texts.append(r.processedText);
        return texts;
    }
    void advance(int milliseconds)
    {
        VirtualClock::settle();
        clock.advance(Milliseconds(milliseconds));
        VirtualClock::settle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

} // namespace parlen::test
