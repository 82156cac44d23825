#include "app/Application.h"

#include "app/DesktopAppDelegate.h"
#include "base/Log.h"
#include "core/store/AppState.h"
#include "dictation/DictationManager.h"
#include "platform/InstanceChannel.h"
#include "platform/UnixSignals.h"
#include "transcription/soniox/SonioxStreamingService.h"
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

    // One Parlen per user: a later start brings the running one forward.
    if (InstanceChannel::requestActivation()) {
        log(QStringLiteral("[AppDelegate] Parlen is already running: brought it forward"));
        FileLogger::shared().flush();
        return 0;
    }
    InstanceChannel channel;
    if (!channel.listen())
        log(QStringLiteral("[AppDelegate] ⚠️ Later starts cannot reach this one: ") + channel.errorString());
    quitOnTerminationSignals();

    AppState::shared();
    // The realtime clients the engine drives.
    Registry<SonioxService>::setFactory([] { return std::make_unique<SonioxStreamingService>(); });
    // The engine exists from launch on, so the store's notices and the
    // sleep/wake and network watches reach it.
    DictationManager::shared();

    DesktopAppDelegate delegate(true);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &DesktopAppDelegate::applicationWillTerminate);
    QObject::connect(&channel, &InstanceChannel::activationRequested, &delegate,
                     [&delegate] { delegate.applicationShouldHandleReopen(); });

    StatusItem tray;
    tray.show();
    QObject::connect(&delegate, &DesktopAppDelegate::updateAnnounced, &tray, &StatusItem::showMessage);

    delegate.applicationDidFinishLaunching();
    return app.exec();
}

} // namespace parlen
