#include "app/Application.h"

#include "app/SettingsPageRegistrations.h"

#include "core/store/AppState.h"
#include "base/Log.h"
#include "dictation/DictationManager.h"
#include "input/TempAudioCleaner.h"
#include "input/WakePhraseListener.h"
#include "messages/CommunityStatsClient.h"
#include "messages/MessageFeedService.h"
#include "messages/MilestoneNotificationService.h"
#include "platform/SingleInstance.h"
#include "platform/UnixSignals.h"
#include "sync/backup/BackupExporter.h"
#include "processing/AppContextService.h"
#include "transcription/GgmlLocalWhisperService.h"
#include "sync/CloudSyncService.h"
#include "sync/CloudSyncSwitch.h"
#include "transcription/soniox/SonioxStreamingService.h"
#include "ui/feedback/FeedbackWindows.h"
#include "ui/history/TranscriptHistoryPickerController.h"

#include <QApplication>

namespace parlen {

int runApplication(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parlen"));
    QApplication::setOrganizationName(QStringLiteral("Parlen"));
    QApplication::setDesktopFileName(QStringLiteral("parlen"));

    // One Parlen per user: a second one would fight over the keys and could
    // take the first one's recordings for leftovers.
    const SingleInstanceLock::Attempt instance = SingleInstanceLock::acquireForThisUser();
    if (instance.status == SingleInstanceLock::Status::heldByAnother) {
        log(QStringLiteral("[AppDelegate] Parlen is already running")
            + (instance.holderPid ? QStringLiteral(" (process %1)").arg(*instance.holderPid) : QString())
            + QStringLiteral(", not starting a second instance"));
        FileLogger::shared().flush();
        return 0;
    }
    if (instance.status == SingleInstanceLock::Status::failed)
        log(QStringLiteral("[AppDelegate] ⚠️ Single-instance lock unavailable: ") + instance.error);
    quitOnTerminationSignals();
    // The on-device engine and its model store, before the state store that may preload it.
    Registry<LocalWhisperService>::setFactory([] { return std::make_unique<GgmlLocalWhisperService>(); });

    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
        log(QStringLiteral("[AppDelegate] Application will terminate"));
        AppState::shared().flushPendingWrites();
        FileLogger::shared().flush();
    });

    // Toasts, the celebration and the error card, before anything raises one.
    installFeedbackWindows();
    // The inbox, the milestones and the usage totals; the store creates the
    // inbox as the last step of its start-up.
    Registry<MessageService>::setFactory([] { return std::make_unique<MessageFeedService>(); });
    Registry<NotificationService>::setFactory([] { return std::make_unique<MilestoneNotificationService>(); });
    Registry<CommunityStatsService>::setFactory([] { return std::make_unique<CommunityStatsClient>(); });
    // The history shortcut opens the picker of earlier dictations.
    installTranscriptHistoryPicker();
    // The store hands its changes to the sync service from its first write on.
    Registry<CloudSyncEngine>::install(&CloudSyncService::shared());
    Registry<SyncSwitch>::setFactory([] { return std::make_unique<CloudSyncSwitch>(CloudSyncService::shared()); });
    AppState::shared();
    registerSettingsPages();
    // The realtime clients the engine drives.
    Registry<SonioxService>::setFactory([] { return std::make_unique<SonioxStreamingService>(); });
    // The wake-phrase listener (it listens only when switched on in the settings).
    Registry<VoiceActivationService>::setFactory([] { return std::make_unique<WakePhraseListener>(); });
    // The engine exists from launch on, so the store's notices and the
    // sleep/wake and network watches reach it.
    DictationManager::shared();
    setUpStatusOverlayWhenLaunched();
    // Recordings left by an earlier run. Only with the lock: without it
    // another running instance may still be writing its own.
    if (instance.lock)
        TempAudioCleaner::cleanup();
    // The preset follows the application and website the user works in.
    AppContextService::shared();
    // Export, import and the daily backup, which is due at launch.
    installBackups();
    QMetaObject::invokeMethod(
        &app, [] { AutomaticBackupService::shared().performBackupIfNeeded(); }, Qt::QueuedConnection);
    // The wake-phrase listener, once launching has finished.
    QMetaObject::invokeMethod(&app, [] { VoiceActivationService::shared().startListening(); }, Qt::QueuedConnection);
    // Sync starts its work a moment after launch, when it is switched on.
    CloudSyncService::shared().launch();
    return app.exec();
}

} // namespace parlen
