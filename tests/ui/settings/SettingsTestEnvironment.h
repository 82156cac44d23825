#pragma once
// What a settings page needs around it in a test: private settings, the
// interface texts, a store that starts without touching the desktop or the
// network, and the services' fakes.

#include "base/Clock.h"
#include "base/OwnThread.h"
#include "core/history/EncryptedStorage.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/AudioHistoryService.h"
#include "core/store/AppState.h"
#include "platform/AppShell.h"
#include "platform/NetworkMonitor.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"

#include "support/FakeLocalWhisperService.h"
#include "support/QuietShell.h"
#include "support/Wait.h"

#include <QApplication>
#include <QThreadPool>
#include <QTemporaryDir>

namespace parlen::test {

struct IdleAudioHistory : AudioHistoryService {
    int cleanups = 0;
    void cleanupOldFiles() override { ++cleanups; }
};

struct SettingsTestEnvironment {
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    LocalizationManager localization;
    ScopedInstall<LocalizationManager> installLocalization { localization };
    MemorySecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    QuietShell shell;
    ScopedInstall<AppShell> installShell { shell };
    IdleAudioHistory audio;
    ScopedInstall<AudioHistoryService> installAudio { audio };
    QTemporaryDir dir;
    EncryptedStorage storage { dir.path() };
    ScopedInstall<EncryptedStorage> installStorage { storage };
    FakeNetworkMonitorFactory network;
    ScopedInstall<NetworkMonitorFactory> installNetwork { network };
    FakeLocalWhisperService whisper;
    ScopedInstall<LocalWhisperService> installWhisper { whisper };
    AppState store;
    ScopedInstall<AppState> installStore { store };

    SettingsTestEnvironment()
    {
        defaults.setValue(EncryptedStorage::migrationFlagKey, true);
        network.setSatisfied(true);
        AppState::shared();
        waitUntil([this] { return audio.cleanups == 1; }); // the history has been read
    }
    // What a page started on the program's workers (a key read) ends before what it uses goes.
    ~SettingsTestEnvironment() { workerPool().waitForDone(); }
};

// Shows `widget` as an active top-level window of `size`.
inline void showActive(QWidget& widget, QSize size = QSize(950, 700))
{
    widget.resize(size);
    widget.show();
    widget.activateWindow();
    QApplication::setActiveWindow(&widget);
    waitUntil([&] { return widget.isActiveWindow(); }, 2000);
}

} // namespace parlen::test
