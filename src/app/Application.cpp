#include "app/Application.h"

#include "app/DesktopAppDelegate.h"
#include "app/SettingsPageRegistrations.h"
#include "app/CommandLine.h"
#include "base/Log.h"
#include "core/services/ConfettiManager.h"
#include "core/services/DiskFullNotice.h"
#include "core/services/PermissionStatus.h"
#include "core/services/ToastManager.h"
#include "core/store/AppState.h"
#include "core/system/PermissionsManager.h"
#include "dictation/DictationManager.h"
#include "dictation/FeedbackWindows.h"
#include "input/AudioRecorder.h"
#include "input/HotKeyManager.h"
#include "input/WakePhraseListener.h"
#include "messages/CommunityStatsClient.h"
#include "messages/MessageFeedService.h"
#include "messages/MilestoneNotificationService.h"
#include "app/InterfaceLanguage.h"
#include "platform/DesktopBackends.h"
#include "platform/DesktopInterfaceBackends.h"
#include "platform/DesktopSession.h"
#include "platform/GLibThreading.h"
#include "platform/InstanceChannel.h"
#include "platform/QtKeychainSecretStore.h"
#include "platform/SingleInstance.h"
#include "platform/UnixSignals.h"
#include "platform/XsmpSessionClient.h"
#include "platform/audio/SystemSounds.h"
#include "sync/CloudSyncService.h"
#include "sync/CloudSyncSwitch.h"
#include "sync/backup/BackupExporter.h"
#include "transcription/GgmlLocalWhisperService.h"
#include "transcription/soniox/SonioxStreamingService.h"
#include "ui/feedback/FeedbackWindows.h"
#include "ui/history/TranscriptHistoryPickerController.h"
#include "ui/messages/MessagesWindow.h"
#include "ui/shell/ShellIcons.h"
#include "ui/shell/StatusItem.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstdio>
#include <unistd.h>

namespace parlen {

namespace {

// The inbox with its window.
class WindowedMessageFeed : public MessageFeedService {
public:
    void showWindow() override { MessagesWindow::showWindow(); }
};

QtMessageHandler qtMessageHandler = nullptr;

// The thread the program started on, which runs the application.
Qt::HANDLE mainThread = nullptr;
// The end for the lost display has begun on some thread; the semaphore is
// released once the main thread has taken it on, or once a quit has done its
// work (see quitDone).
std::atomic<bool> endingForTheLostDisplay { false };
QSemaphore mainThreadEnds;
// How long a thread other than the main one that sees the display go waits
// for the main thread to take the end on: the main thread can be inside a
// call with a deadline of its own.
constexpr int mainThreadEndsWithinMs = 10000;
// The quit has begun: the main loop has ended and the quit's own handlers
// run, so the main thread takes no more events.
std::atomic<bool> quitUnderWay { false };
// The quit has done its work (what it writes is written) and the program
// ends with `quitStatus`; only the application's own teardown is left, in
// which Qt waits for its threads that read the display.
std::atomic<bool> quitDone { false };
std::atomic<int> quitStatus { 0 };
// How long a thread that sees the display go during the quit waits for the
// quit to end: the quit's own waits (a dictation being finished, a notice
// handed over, the store's writes) each have a deadline, well within this.
constexpr int quitEndsWithinMs = 60000;

[[noreturn]] void waitForTheEnd()
{
    for (;;)
        ::pause();
}

// The display went away once the quit had done its work: the program ends as
// the quit ends it, without the rest of the application's teardown, which
// would wait for Qt's thread that saw the display go.
[[noreturn]] void endAsTheQuitDoes()
{
    FileLogger::shared().flush();
    std::fflush(nullptr);
    ::_exit(quitStatus);
}

// Qt's platform plugin ends the program with exit(1) as soon as it has said
// that the connection to the display (the X server, or the compositor) broke.
// That exit runs the destructors of the static services while other threads
// still work (a start-up still loading, a recording's capture, whose stop runs
// the event loop once more while the rest of the program is half torn down):
// the heap can be corrupted and the program crash. So a recording's file is
// completed where it stands and left in place, whatever waits to be written
// is written, and the program ends at once, with the same exit code, before
// any of that teardown runs. Nothing here may run the event loop: Qt would
// see the broken connection there again and end the program with its own
// exit (a message said from inside this handler does not come back to it).
// Main thread only: the recording and the store are its own.
[[noreturn]] void endOnTheMainThreadForTheLostDisplay()
{
    // Another path that saw the display go (Qt's message, Xlib's handler)
    // came first: it ends the program.
    if (endingForTheLostDisplay.exchange(true))
        waitForTheEnd();
    if (quitDone)
        endAsTheQuitDoes();
    mainThreadEnds.release();
    // A dictation whose text is in the history already leaves no recording
    // for the next start to keep a second time, as at a quit; nor does a
    // stream's recording leave its draft beside it.
    if (Registry<DictationManager>::exists())
        DictationManager::shared().endForTheLostDisplay();
    if (Registry<AudioRecorder>::exists() && AudioRecorder::shared().isRecording()) {
        AudioRecorder& recorder = AudioRecorder::shared();
        const QString file = recorder.recordingURL() ? recorder.recordingURL()->toLocalFile() : QString();
        if (recorder.completeFileNow())
            log(QStringLiteral("[AppDelegate] ⚠️ The display went away during a recording; the recording is kept: ") + file);
        else
            log(QStringLiteral("[AppDelegate] ⚠️ The display went away during a recording; its file is left as it is: ")
                + file);
    } else {
        log(QStringLiteral("[AppDelegate] ⚠️ The display went away; the program ends"));
    }
    // Waits for the store's workers, not for events, and for the keyring no
    // longer than a quit does.
    QtKeychainSecretStore::programQuits();
    if (Registry<AppState>::exists())
        AppState::shared().flushPendingWrites();
    FileLogger::shared().flush();
    std::fflush(nullptr);
    ::_exit(1);
}

// Any thread. Qt's Wayland connection is read on a thread of its own, which
// ends the program itself right after its message: that thread hands the end
// to the main thread, whose recording and store it would race with, and waits
// there. A main thread that does not take it on in time (held in a call that
// does not come back) leaves this thread to end the program without them.
// During a quit the main thread takes no more events, and once the quit is
// done it waits, as the application goes, for this very thread to end: the
// quit ends the program instead, and this thread waits only for it to be done.
[[noreturn]] void endForTheLostDisplay()
{
    if (QThread::currentThreadId() == mainThread)
        endOnTheMainThreadForTheLostDisplay();
    const bool quitting = quitUnderWay;
    if (quitting) {
        log(QStringLiteral("[AppDelegate] The display went away during the quit; the quit ends the program"));
    } else if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [] { endOnTheMainThreadForTheLostDisplay(); }, Qt::QueuedConnection);
    }
    // Without the application yet, the main thread is still making it and
    // comes upon the broken connection there itself. A quit that began after
    // the end was handed over wakes this thread as well when it is done.
    if (mainThreadEnds.tryAcquire(1, quitting ? quitEndsWithinMs : mainThreadEndsWithinMs)) {
        if (quitDone && !endingForTheLostDisplay.exchange(true))
            endAsTheQuitDoes();
        waitForTheEnd();
    }
    if (endingForTheLostDisplay.exchange(true))
        waitForTheEnd();
    log(QStringLiteral("[AppDelegate] ⚠️ The display went away; the program ends without waiting for its main thread"));
    FileLogger::shared().flush();
    std::fflush(nullptr);
    ::_exit(1);
}

// Until the main loop has ended: the X server going is watched from a
// thread as well (DesktopSession.h).
std::atomic<bool> watchingTheXServer { true };

void xServerWent()
{
    if (watchingTheXServer)
        endForTheLostDisplay();
}

// Watches from before the QApplication is made. A display that goes while it
// is made leaves Qt without a platform plugin, and Qt then aborts with a core
// dump: when the display is indeed gone, the program ends as it does for a
// display lost later.
void watchForTheDisplayGoing(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (qtMessageHandler)
        qtMessageHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    static const QLatin1String lostDisplay[] = { QLatin1String("The X11 connection broke"),
                                                 QLatin1String("The Wayland connection broke"),
                                                 QLatin1String("The Wayland connection experienced a fatal error") };
    if (type == QtFatalMsg && message.startsWith(QLatin1String("This application failed to start because no Qt platform plugin"))
        && !displayReachable())
        endForTheLostDisplay();
    if (std::any_of(std::begin(lostDisplay), std::end(lostDisplay), [&](QLatin1String text) { return message.startsWith(text); }))
        endForTheLostDisplay();
}

// A test brings an event in at a known moment of a quit: once the quit is
// under way it holds, as long as the file PARLEN_QUIT_HOLD_FILE names exists,
// without running the event loop (as the rest of the quit does not).
void holdTheQuitWhileAsked()
{
    const QString file = qEnvironmentVariable("PARLEN_QUIT_HOLD_FILE");
    if (file.isEmpty() || !QFileInfo::exists(file))
        return;
    log(QStringLiteral("[AppDelegate] The quit holds while %1 exists").arg(file));
    FileLogger::shared().flush();
    while (QFileInfo::exists(file))
        QThread::msleep(20);
}

} // namespace

int runApplication(int argc, char** argv)
{
    // `parlen --help`, `--version`, and a desktop shortcut's `parlen --start`
    // and the like (handed to the running instance): no interface of their own.
    if (const std::optional<int> status = runCommandLine(argc, argv))
        return *status;
    // Before any thread exists (see GLibThreading.h).
    prepareGLibForThreads();
    // In a Wayland session the windows run on XWayland, which has to be
    // settled before Qt picks its platform.
    const QtPlatformChoice platform = prepareQtPlatform();
    // From before the first connection to the display on: it can go away
    // while the program is still starting (the compositor ending, workers
    // loading, the keyring read).
    mainThread = QThread::currentThreadId();
    qtMessageHandler = qInstallMessageHandler(watchForTheDisplayGoing);
    // Until the application has gone: Qt's threads that read the display
    // end with it, and can see the display go until then.
    const auto restoreMessageHandler = qScopeGuard([] { qInstallMessageHandler(qtMessageHandler); });
    callWhenXlibLosesTheDisplay(endForTheLostDisplay);
    if (platform.displayLost)
        endForTheLostDisplay();
    std::optional<DisplaySetupGuard> settingUpTheDisplay(std::in_place, endForTheLostDisplay);
    // The session manager is answered by the program's own client (see XsmpSessionClient.h).
    std::optional<KeepQtFromTheSessionManager> keepQtFromTheSessionManager(std::in_place);
    const QByteArray sessionManager = keepQtFromTheSessionManager->address();
    QApplication app(argc, argv);
    keepQtFromTheSessionManager.reset();
    settingUpTheDisplay.reset();
    // Ahead of every other handler of the quit.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [] {
        quitUnderWay = true;
        holdTheQuitWhileAsked();
    });
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        callWhenTheXServerGoes(xServerWent);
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
    // Qt's own texts and the number and date formats speak the interface language.
    InterfaceLanguage interfaceLanguage;
    InstanceChannel channel;
    if (!channel.listen())
        log(QStringLiteral("[AppDelegate] ⚠️ Later starts cannot reach this one: ") + channel.errorString());
    quitOnTerminationSignals();
    // A logout ends the program through its own quit, as a termination signal
    // does; the connection stays open until the program ends.
    XsmpSessionClient session(sessionManager);
    QObject::connect(&session, &SessionManagerClient::endRequested, &app, [] { requestQuit(); });
    if (!platform.logLine.isEmpty())
        log(platform.logLine);
    // Insertion, the clipboard and the focused application as this session
    // provides them.
    offerDesktopInterfaceBackends();
    offerWaylandBackends();
    installDesktopBackends(DesktopSession::current());
    // The on-device engine and its model store, before the state store that may preload it.
    Registry<LocalWhisperService>::setFactory([] { return std::make_unique<GgmlLocalWhisperService>(); });

    // Toasts, the celebration and the error card, before anything raises one.
    installFeedbackWindows();
    // The inbox, the milestones and the usage totals; the store creates the
    // inbox as the last step of its start-up.
    // The settings read the permissions from the shell's permission manager.
    Registry<PermissionStatus>::install(&PermissionsManager::shared());
    Registry<MessageService>::setFactory([] { return std::make_unique<WindowedMessageFeed>(); });
    Registry<NotificationService>::setFactory([] { return std::make_unique<MilestoneNotificationService>(); });
    Registry<CommunityStatsService>::setFactory([] { return std::make_unique<CommunityStatsClient>(); });
    // The history shortcut opens the picker of earlier dictations.
    installTranscriptHistoryPicker();
    // The store hands its changes to the sync service from its first write on.
    Registry<CloudSyncEngine>::install(&CloudSyncService::shared());
    Registry<SyncSwitch>::setFactory([] { return std::make_unique<CloudSyncSwitch>(CloudSyncService::shared()); });
    AppState::shared();
    // A settings file that cannot be written for want of space is told.
    DiskFullNotice::watchSettings();
    registerSettingsPages();
    // The realtime clients the engine drives.
    Registry<SonioxService>::setFactory([] { return std::make_unique<SonioxStreamingService>(); });
    // The wake-phrase listener (it listens only when switched on in the settings).
    Registry<VoiceActivationService>::setFactory([] { return std::make_unique<WakePhraseListener>(); });
    // The engine exists from launch on, so the store's notices and the
    // sleep/wake and network watches reach it.
    DictationManager::shared();

    // Recordings left by an earlier run are cleaned up only with the lock.
    DesktopAppDelegate delegate(instance.lock != nullptr);
    // Before what the quit writes: a keyring that does not answer holds up
    // neither that nor the end.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [] { QtKeychainSecretStore::programQuits(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &DesktopAppDelegate::prepareToQuit);
    QObject::connect(&channel, &InstanceChannel::activationRequested, &delegate,
                     [&delegate] { delegate.bringBackOnSecondStart(); });
    QObject::connect(&channel, &InstanceChannel::triggerRequested, &delegate,
                     [](const TriggerRequest& request) { HotKeyManager::shared().handleTriggerRequest(request); });

    StatusItem tray;
    tray.show();
    QObject::connect(&delegate, &DesktopAppDelegate::updateAnnounced, &tray, &StatusItem::showMessage);

    // Export, import and the daily backup (the delegate runs the one due at launch).
    installBackups();
    delegate.finishStartUp();
    // Sync starts its work a moment after launch, when it is switched on.
    CloudSyncService::shared().launch();
    // A signal that came while the program started was taken by one of the
    // start's own brief event loops, where a quit does nothing: the program
    // quits as soon as its loop runs. (Not by a Quit event: a loop that
    // starts drops those.)
    if (terminationRequested())
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    const int status = app.exec();
    watchingTheXServer = false;
    // Sound effects hand their samples back to the application's sample
    // cache when they go, and windows need the application too: they go
    // while it still exists.
    Registry<SystemSounds>::reset();
    Registry<ToastManager>::reset();
    Registry<ConfettiManager>::reset();
    Registry<ErrorRecoveryPanel>::reset();
    Registry<PostDictationPanel>::reset();
    releaseDesktopBackends();
    // What is left is the teardown of the objects here and of the
    // application, which waits for Qt's threads that read the display.
    quitStatus = status;
    quitDone = true;
    mainThreadEnds.release();
    return status;
}

} // namespace parlen
