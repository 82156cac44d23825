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
// An application is in front from its focus (or window activation) on, until
// it tells that its window is no longer active: then none is, and the
// window in front is one that is not on the accessibility bus (a terminal
// such as foot or kitty, or an X program's). Qt tells a window that loses
// the focus activated, then deactivated, with no focus in between, which may
// come after the activation of the application that took the focus: that
// one is then in front again.
// Main thread only.

#include "platform/FocusSource.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QSet>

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
    // None while the application in front is still being looked up.
    TargetWindow focusedWindow() override;
    bool namesXWaylandWindows() const override { return false; }

    static constexpr int callTimeoutMs = 1000;

private slots:
    void onStateChanged(const QDBusMessage& message);
    void onWindowActivated(const QDBusMessage& message);
    void onWindowDeactivated(const QDBusMessage& message);

private:
    // `focused`: an element of it took the focus (not only its window).
    void activated(const QString& sender, bool focused);
    void deactivated(const QString& sender);
    // Tells the application now in front (none: `deactivatedSender`'s is no
    // longer), once it is described.
    void frontChanged(const QString& deactivatedSender);
    // Asks for the process and the name of the application `sender`.
    void describe(const QString& sender);

    QString m_connectionName;
    std::optional<QDBusConnection> m_bus;
    bool m_running = false;
    // Connections (applications) by their unique bus name: the one in
    // front, the one in front before it, those whose last word was an
    // activation, those described and being described.
    QString m_front;
    bool m_frontFocused = false; // an element of it took the focus since
    QString m_previous;
    QSet<QString> m_active;
    QHash<QString, TargetWindow> m_described;
    QSet<QString> m_asking;
};

} // namespace parlen
