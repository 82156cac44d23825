#pragma once
// Global shortcuts through org.freedesktop.portal.GlobalShortcuts.
//
// KDE Plasma 5.27 binds only the shortcuts handed to CreateSession (an early
// form of the interface) and keeps them under the session token, so the
// shortcuts go into CreateSession's options as well as to BindShortcuts, and
// the token is the same on every run: the person's choice of keys stays.

#include "platform/DesktopPortal.h"
#include "platform/GlobalShortcuts.h"

#include <QDBusMessage>
#include <QSet>

namespace parlen {

class PortalGlobalShortcuts : public GlobalShortcuts {
    Q_OBJECT
public:
    static inline const QString interface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
    static inline const QString sessionToken = QStringLiteral("parlen");
    // The desktop may ask the person at BindShortcuts.
    static constexpr Milliseconds answerLimit { 10'000 };
    static constexpr Milliseconds dialogLimit { 300'000 };
    // How long the quit waits for the desktop to close the session.
    static constexpr Milliseconds quitCloseLimit { 2'000 };

    explicit PortalGlobalShortcuts(DesktopPortal portal = DesktopPortal());
    ~PortalGlobalShortcuts() override;

    QCoro::Task<State> start(QList<GlobalShortcut> shortcuts) override;
    void stop() override;
    void endBeforeQuit() override;
    State state() const override { return m_state; }
    QList<BoundShortcut> boundShortcuts() const override { return m_bound; }
    bool canConfigure() const override { return m_version >= 2 && m_state == State::active; }
    QCoro::Task<bool> configure() override;

    QString sessionHandle() const { return m_session; }

private slots:
    void onActivated(const QDBusMessage& message);
    void onDeactivated(const QDBusMessage& message);
    void onShortcutsChanged(const QDBusMessage& message);
    void onClosed(const QDBusMessage& message);

private:
    void end(bool waitForTheDesktop);
    // Closes the desktop's session, if any, without a word to listeners.
    void closeSession(bool waitForTheDesktop);
    void setState(State state);
    void setBound(const QVariant& shortcuts);
    void subscribe(bool on);
    void releaseAll();
    // Whether a signal's first argument names our session.
    bool isOurs(const QDBusMessage& message) const;

    DesktopPortal m_portal;
    State m_state = State::idle;
    QString m_session;
    uint m_version = 0;
    quint64 m_generation = 0;
    QList<BoundShortcut> m_bound;
    QSet<QString> m_held;
};

} // namespace parlen
