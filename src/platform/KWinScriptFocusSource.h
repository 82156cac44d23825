#pragma once
// The focused window in a KDE Plasma Wayland session, where X11 shows only
// the windows of XWayland: a small KWin script, loaded over D-Bus, reports
// every change of the active window to this program, which keeps the last.
//
// The script is written to the private runtime folder with this connection's
// unique bus name in it, and only calls that come from KWin's own connection
// are taken. Works with KWin 5.27 (clientActivated) and 6 (windowActivated).
// Main thread only.

#include "platform/FocusSource.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>

namespace parlen {

class KWinScriptFocusSource : public FocusSource, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.parlen.ActiveWindow")
public:
    static inline const QString objectPath = QStringLiteral("/org/parlen/ActiveWindow");
    static inline const QString pluginName = QStringLiteral("parlen-active-window");
    static inline const QString kwinService = QStringLiteral("org.kde.KWin");

    explicit KWinScriptFocusSource(QDBusConnection bus = QDBusConnection::sessionBus());
    ~KWinScriptFocusSource() override;

    QString name() const override { return QStringLiteral("KWin script"); }
    // Writes and loads the script; false (with the reason logged) when KWin
    // is not there or refuses it.
    bool start() override;
    void stop();
    bool isRunning() const override { return m_running; }
    TargetWindow focusedWindow() override { return m_active; }

    // The script's text for the connection named `uniqueName`.
    static QString script(const QString& uniqueName);

public slots:
    // Called by the script (over D-Bus) on every change of the active window.
    Q_SCRIPTABLE void Activated(const QString& resourceName, const QString& resourceClass, const QString& caption,
                                int pid, const QString& internalId);

private:
    QDBusConnection m_bus;
    bool m_running = false;
    bool m_registered = false;
    QString m_scriptPath;
    TargetWindow m_active;
};

} // namespace parlen
