#pragma once
// The paste chord through the desktop's RemoteDesktop portal (keyboard only):
// KDE Plasma and GNOME, where synthetic keys of an X client reach nobody
// outside XWayland.
//
// One session for the program's life. The desktop asks the person once: the
// session is started with persist_mode 2, and the restore token it hands back
// is kept in the keyring, so later runs start without a dialog (tokens are
// good for one use: each start stores the new one). GNOME before 45 has no
// restore tokens and asks at every start.
//
// Whether it works here is found by trying: sway offers the interface but
// refuses the session. Keys go out as key symbols, each once the portal has
// answered the one before: its frontend handles every call in a thread of its
// own, so keys sent together can reach the desktop in any order (a paste
// chord's Ctrl after its V).
//
// The same session can also carry the clipboard (the Clipboard portal, GNOME
// 45 and later): it has to be asked for before the session starts, and
// closing the session empties the clipboard, so the one session serves both
// for the program's life (PortalClipboard.h). Main thread only.

#include "platform/DesktopPortal.h"
#include "platform/KeyInjector.h"
#include "platform/PortalSessionState.h"

#include <QDBusMessage>
#include <QList>
#include <QObject>

#include <memory>
#include <utility>

namespace parlen {

class PortalRemoteDesktop : public QObject {
    Q_OBJECT
public:
    static inline const QString interface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
    // Where the restore token is kept in the keyring.
    static inline const QString tokenService = QStringLiteral("Parlen");
    static inline const QString tokenAccount = QStringLiteral("remote-desktop-restore-token");
    static constexpr Milliseconds answerLimit { 10'000 };
    static constexpr Milliseconds dialogLimit { 300'000 };
    // How long one key waits for the portal before the next goes anyway.
    static constexpr Milliseconds keyAnswerLimit { 2'000 };

    using State = PortalSessionState;

    explicit PortalRemoteDesktop(DesktopPortal portal = DesktopPortal(), QObject* parent = nullptr);
    ~PortalRemoteDesktop() override;

    static inline const QString clipboardInterface = QStringLiteral("org.freedesktop.portal.Clipboard");

    // Asks for the clipboard too when the session starts; does nothing for a
    // session already past that point.
    void requestClipboard() { m_clipboardWanted = true; }
    // Whether the desktop granted the clipboard to the active session.
    bool clipboardEnabled() const { return m_state == State::active && m_clipboardEnabled; }

    // Starts the session (once); the state it ended in.
    QCoro::Task<State> start();
    void stop();
    State state() const { return m_state; }
    static QString stateName(State state) { return portalSessionStateName(state); }
    QString sessionHandle() const { return m_session; }
    QDBusConnection bus() const { return m_portal.bus(); }

    // One chord: the modifiers down, the key down and up, the modifiers up.
    // False when no session is active.
    bool sendChord(SyntheticKey key, KeyModifiers modifiers);

signals:
    void stateChanged();

private slots:
    void onClosed(const QDBusMessage& message);

private:
    void setState(State state);
    QDBusMessage keyCall(int keysym, bool down) const;
    void sendKeysym(int keysym, bool down);
    void sendNextKey();

    DesktopPortal m_portal;
    State m_state = State::idle;
    QString m_session;
    quint64 m_generation = 0;
    bool m_clipboardWanted = false;
    bool m_clipboardEnabled = false;
    // Keys not yet sent, and whether one waits for the portal's answer.
    QList<std::pair<int, bool>> m_keys;
    bool m_keyInFlight = false;
    // Keys sent down and not yet up: a session that ends under a chord lets
    // them go first, or the desktop would keep them pressed.
    QList<int> m_held;
};

// Synthetic keys through the portal session (where it is active).
class PortalKeyInjector : public KeyInjector {
public:
    explicit PortalKeyInjector(PortalRemoteDesktop& session) : m_session(session) { }
    // Owns the session.
    // Shares the session (with the clipboard).
    explicit PortalKeyInjector(std::shared_ptr<PortalRemoteDesktop> session) : m_owned(std::move(session)), m_session(*m_owned) { }
    bool isAvailable() override { return m_session.state() == PortalRemoteDesktop::State::active; }

protected:
    bool sendChord(SyntheticKey key, KeyModifiers modifiers) override { return m_session.sendChord(key, modifiers); }

private:
    std::shared_ptr<PortalRemoteDesktop> m_owned;
    PortalRemoteDesktop& m_session;
};

} // namespace parlen
