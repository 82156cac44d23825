#include "platform/KWinScriptFocusSource.h"

#include "base/Files.h"
#include "base/Log.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QRegularExpression>

namespace parlen {

namespace {

const QString scriptingPath = QStringLiteral("/Scripting");
const QString scriptingInterface = QStringLiteral("org.kde.kwin.Scripting");

QDBusMessage callScripting(QDBusConnection& bus, const QString& method, const QVariantList& arguments, int timeoutMs = 3000)
{
    QDBusMessage call = QDBusMessage::createMethodCall(KWinScriptFocusSource::kwinService, scriptingPath, scriptingInterface, method);
    call.setArguments(arguments);
    return bus.call(call, QDBus::Block, timeoutMs);
}

// A window id for a window X11 does not know: made from KWin's own id, never 0.
quint32 windowNumber(const QString& internalId)
{
    const quint32 number = quint32(qHash(internalId));
    return number == 0 ? 1 : number;
}

} // namespace

KWinScriptFocusSource::KWinScriptFocusSource(QDBusConnection bus) : m_bus(std::move(bus)) { }

KWinScriptFocusSource::~KWinScriptFocusSource()
{
    stop();
}

QString KWinScriptFocusSource::script(const QString& uniqueName)
{
    // `uniqueName` is a bus's unique name (":1.42"), checked by the caller:
    // nothing else can end up inside the script's string.
    return QStringLiteral(
               "// Reports the active window to Parlen.\n"
               "function report(window) {\n"
               "    if (!window) return;\n"
               "    callDBus(\"%1\", \"%2\", \"org.parlen.ActiveWindow\", \"Activated\",\n"
               "             String(window.resourceName), String(window.resourceClass), String(window.caption),\n"
               "             window.pid, String(window.internalId));\n"
               "}\n"
               "if (workspace.windowActivated) {\n"
               "    workspace.windowActivated.connect(report);\n"
               "    report(workspace.activeWindow);\n"
               "} else {\n"
               "    workspace.clientActivated.connect(report);\n"
               "    report(workspace.activeClient);\n"
               "}\n")
        .arg(uniqueName, objectPath);
}

bool KWinScriptFocusSource::start()
{
    if (m_running)
        return true;
    const QString uniqueName = m_bus.baseService();
    static const QRegularExpression uniqueNamePattern(QStringLiteral("^:[0-9]+\\.[0-9]+$"));
    if (!m_bus.isConnected() || !uniqueNamePattern.match(uniqueName).hasMatch()) {
        log(QStringLiteral("[FocusSource] No session bus for the KWin script"));
        return false;
    }
    if (!m_bus.interface() || !m_bus.interface()->isServiceRegistered(kwinService)) {
        log(QStringLiteral("[FocusSource] KWin is not on the session bus"));
        return false;
    }
    const QString folder = files::privateTemporaryDirectory();
    if (folder.isEmpty()) {
        log(QStringLiteral("[FocusSource] ⚠️ No private folder for the KWin script"));
        return false;
    }
    m_scriptPath = folder + QStringLiteral("/kwin-active-window.js");
    QString error;
    if (!files::writeAtomically(m_scriptPath, script(uniqueName).toUtf8(), &error)) {
        log(QStringLiteral("[FocusSource] ⚠️ Could not write the KWin script: ") + error);
        return false;
    }
    if (!m_registered) {
        m_registered = m_bus.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots);
        if (!m_registered) {
            log(QStringLiteral("[FocusSource] ⚠️ Could not offer the active-window object on the bus"));
            return false;
        }
    }
    // A script of an earlier run of ours may still be loaded under the name.
    callScripting(m_bus, QStringLiteral("unloadScript"), { pluginName });
    const QDBusMessage loaded = callScripting(m_bus, QStringLiteral("loadScript"), { m_scriptPath, pluginName });
    if (loaded.type() != QDBusMessage::ReplyMessage || loaded.arguments().isEmpty() || loaded.arguments().first().toInt() < 0) {
        log(QStringLiteral("[FocusSource] ⚠️ KWin did not load the script: ") + loaded.errorMessage());
        return false;
    }
    const QDBusMessage started = callScripting(m_bus, QStringLiteral("start"), {});
    if (started.type() != QDBusMessage::ReplyMessage) {
        log(QStringLiteral("[FocusSource] ⚠️ KWin did not start the script: ") + started.errorMessage());
        return false;
    }
    m_running = true;
    log(QStringLiteral("[FocusSource] Following the active window through a KWin script"));
    return true;
}

void KWinScriptFocusSource::stop()
{
    // Without the application the bus answers no call, and a blocking one
    // would wait forever.
    if (m_running && QCoreApplication::instance())
        callScripting(m_bus, QStringLiteral("unloadScript"), { pluginName }, 1000);
    m_running = false;
    if (m_registered) {
        m_bus.unregisterObject(objectPath);
        m_registered = false;
    }
    if (!m_scriptPath.isEmpty())
        QFile::remove(m_scriptPath);
}

void KWinScriptFocusSource::Activated(const QString& resourceName, const QString& resourceClass, const QString& caption, int pid,
                                    const QString& internalId)
{
    // Only KWin says which window is active: any other program of the
    // session could call here too.
    if (calledFromDBus()) {
        const QString kwinOwner = m_bus.interface() ? m_bus.interface()->serviceOwner(kwinService).value() : QString();
        if (kwinOwner.isEmpty() || message().service() != kwinOwner) {
            log(QStringLiteral("[FocusSource] ⚠️ Ignored an active-window report that did not come from KWin"));
            return;
        }
    }
    TargetWindow window;
    window.id = windowNumber(internalId.isEmpty() ? resourceClass + caption : internalId);
    window.pid = pid > 0 ? pid : 0;
    window.instanceName = resourceName;
    window.className = resourceClass;
    window.title = caption;
    m_active = window;
    emit focusChanged();
}

} // namespace parlen
