#pragma once
// What a state store needs in tests: in-memory settings, a virtual clock, a
// sync queue that records, the Czech interface, and a shell, notices and
// audio history that do nothing. `QuietStoreEnvironment` adds an installed
// store that is not started yet (`AppState::shared()` starts it on first use).

#include "base/Clock.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/AudioHistoryService.h"
#include "core/services/DictationNotices.h"
#include "core/store/AppState.h"
#include "platform/Clipboard.h"
#include "platform/SettingsStore.h"

#include "support/FakeCloudSyncEngine.h"
#include "support/QuietShell.h"

namespace parlen::test {

struct QuietNotices : DictationNotices {
    void showPresetChanged(const QString&) override { }
};

struct QuietAudioHistory : AudioHistoryService {
    void cleanupOldFiles() override { }
};

struct QuietStoreServices {
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    FakeCloudSyncEngine sync;
    ScopedInstall<CloudSyncEngine> installSync { sync };
    LocalizationManager texts; // reads "appLanguage" from the defaults above: Czech
    ScopedInstall<LocalizationManager> installTexts { texts };
    MemoryClipboard clipboard;
    ScopedInstall<Clipboard> installClipboard { clipboard };
    QuietShell shell;
    ScopedInstall<AppShell> installShell { shell };
    QuietNotices notices;
    ScopedInstall<DictationNotices> installNotices { notices };
    QuietAudioHistory audioHistory;
    ScopedInstall<AudioHistoryService> installAudio { audioHistory };
};

struct QuietStoreEnvironment : QuietStoreServices {
    AppState store;
    ScopedInstall<AppState> installStore { store };
};

} // namespace parlen::test
