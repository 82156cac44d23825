#include "app/Application.h"

#include "app/DesktopAppDelegate.h"
#include "app/SettingsPageRegistrations.h"
#include "base/Log.h"
#include "core/services/ConfettiManager.h"
#include "core/services/ToastManager.h"
#include "core/store/AppState.h"
#include "dictation/DictationManager.h"
#include "dictation/FeedbackWindows.h"
#include "platform/InstanceChannel.h"
#include "platform/SingleInstance.h"
#include "platform/UnixSignals.h"
#include "platform/audio/SystemSounds.h"
#include "transcription/soniox/SonioxStreamingService.h"
#include "ui/feedback/FeedbackWindows.h"
#include "ui/shell/ShellIcons.h"
#include "ui/shell/StatusItem.h"

#include <QApplication>
#include <QIcon>

namespace parlen {

int runApplication(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parlen"));
    QApplication::setOrganizationName(QStringLiteral("Parlen"));
    QApplication::setDesktopFileName(QStringLiteral("parlen"));
    QApplication::setWindowIcon(shellIcon(QStringLiteral("parlen")));

    // One Parlen per user: a second one would fight over the keys and could
    // take the first one's recordings for leftovers. A later start brings the
    // running one forward and exits.
    const SingleInstanceLock::Attempt instance = SingleInstanceLock::acquireForThisUser();
    if (instance.status == SingleInstanceLock::Status::heldByAnother) {
        const bool broughtForward = InstanceChannel::requestActivation();
        log(QStringLiteral("[AppDelegate] Parlen is already running")
            + (instance.holderPid ? QStringLiteral(" (process %1)").arg(*instance.holderPid) : QString())
            + (broughtForward ? QStringLiteral(": brought it forward") : QStringLiteral(", not starting a second instance")));
        FileLogger::shared().flush();
        return 0;
    }
    if (instance.status == SingleInstanceLock::Status::failed) {
        log(QStringLiteral("[AppDelegate] ⚠️ Single-instance lock unavailable: ") + instance.error);
        // Without the lock the channel is the only way to find a running one.
        if (InstanceChannel::requestActivation()) {
            log(QStringLiteral("[AppDelegate] Parlen is already running: brought it forward"));
            FileLogger::shared().flush();
            return 0;
        }
    }
    InstanceChannel channel;
    if (!channel.listen())
        log(QStringLiteral("[AppDelegate] ⚠️ Later starts cannot reach this one: ") + channel.errorString());
    quitOnTerminationSignals();

    // Toasts, the celebration and the error card, before anything raises one.
    installFeedbackWindows();
    AppState::shared();
    registerSettingsPages();
    // The realtime clients the engine drives.
    Registry<SonioxService>::setFactory([] { return std::make_unique<SonioxStreamingService>(); });
    // The engine exists from launch on, so the store's notices and the
    // sleep/wake and network watches reach it.
    DictationManager::shared();

    // Recordings left by an earlier run are cleaned up only with the lock.
    DesktopAppDelegate delegate(instance.lock != nullptr);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &DesktopAppDelegate::applicationWillTerminate);
    QObject::connect(&channel, &InstanceChannel::activationRequested, &delegate,
                     [&delegate] { delegate.applicationShouldHandleReopen(); });

    StatusItem tray;
    tray.show();
    QObject::connect(&delegate, &DesktopAppDelegate::updateAnnounced, &tray, &StatusItem::showMessage);

    delegate.applicationDidFinishLaunching();
    const int status = app.exec();
    // Sound effects hand their samples back to the application's sample
    // cache when they go, and windows need the application too: they go
    // while it still exists.
    Registry<SystemSounds>::reset();
    Registry<ToastManager>::reset();
    Registry<ConfettiManager>::reset();
    Registry<ErrorRecoveryPanel>::reset();
    return status;
}

} // namespace parlen
