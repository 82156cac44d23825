#pragma once
// The focused application from the accessibility bus (AT-SPI): programs
// report "object:state-changed:focused" and "window:activate" there once a
// listener has registered for them. This is the source for GNOME, whose
// compositor tells other programs nothing about the focus.
//
// It needs the desktop's assistive technologies switched on (as the website
// rules do): without them programs do not publish themselves, and the source
// does not start. The report names the application (its AT-SPI name, as
// both parts of `className`/`instanceName`) and its process; `id` stands
// for the application's connection to the bus, so two windows of one program
// count as one. Nothing is known before the first focus change after start.
// When the application in front tells that its window is no longer active
// and no other one has taken the focus, none is named: the window in front
// is then one that is not on the accessibility bus (a terminal such as
// foot or kitty, or an X program's).
// Main thread only.

#include "platform/FocusSource.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <optional>

namespace parlen {

class AtspiFocusSource : public FocusSource {
    Q_OBJECT
public:
    AtspiFocusSource();
    ~AtspiFocusSource() override;

    QString name() const override { return QStringLiteral("AT-SPI"); }
    bool start() override;
    bool isRunning() const override { return m_running; }
    TargetWindow focusedWindow() override { return m_focused; }
    bool namesXWaylandWindows() const override { return false; }

    static constexpr int callTimeoutMs = 1000;

private slots:
    void onStateChanged(const QDBusMessage& message);
    void onWindowActivated(const QDBusMessage& message);
    void onWindowDeactivated(const QDBusMessage& message);

private:
    void report(const QString& sender);
    void deactivated(const QString& sender);

    QString m_connectionName;
    std::optional<QDBusConnection> m_bus;
    bool m_running = false;
    TargetWindow m_focused;
    QString m_focusedSender;
    // The application whose name and process are being asked for.
    QString m_pendingSender;
    quint64 m_generation = 0;
};

} // namespace parlen
