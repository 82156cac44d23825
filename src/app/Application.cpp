#include "app/Application.h"

#include "core/store/AppState.h"
#include "base/Log.h"
#include "dictation/DictationManager.h"
#include "platform/UnixSignals.h"
#include "transcription/soniox/SonioxStreamingService.h"

#include <QApplication>

namespace parlen {

int runApplication(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parlen"));
    QApplication::setOrganizationName(QStringLiteral("Parlen"));
    QApplication::setDesktopFileName(QStringLiteral("parlen"));
    quitOnTerminationSignals();

    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
        log(QStringLiteral("[AppDelegate] Application will terminate"));
        AppState::shared().flushPendingWrites();
        FileLogger::shared().flush();
    });

    AppState::shared();
    // The realtime clients the engine drives.
    Registry<SonioxService>::setFactory([] { return std::make_unique<SonioxStreamingService>(); });
    // The engine exists from launch on, so the store's notices and the
    // sleep/wake and network watches reach it.
    DictationManager::shared();
    return app.exec();
}

} // namespace parlen
