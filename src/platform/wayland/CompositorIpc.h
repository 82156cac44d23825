#pragma once
// The focused window from a compositor's own IPC socket:
//
// - sway (and i3-compatible compositors) at $SWAYSOCK: binary frames
//   "i3-ipc" + payload length + message type (both 32-bit, native byte
//   order) + JSON. The source subscribes to window and workspace events and
//   reads the focused node of the tree (`get_tree`).
// - Hyprland at $XDG_RUNTIME_DIR/hypr/<instance>/.socket.sock (older:
//   /tmp/hypr/<instance>/): one request per connection ("j/activewindow"
//   answers JSON), and change events as lines on .socket2.sock
//   ("activewindowv2>>ADDRESS").
//
// The parsing is separate from the sockets so tests can feed it bytes.

#include "platform/FocusSource.h"

#include <QByteArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QPointer>

#include <memory>
#include <optional>
#include <vector>

namespace parlen {

namespace wayland {
class XWaylandFocus;
}

namespace swayipc {

enum MessageType : quint32 {
    runCommand = 0,
    getWorkspaces = 1,
    subscribe = 2,
    getTree = 4,
    // Events have the high bit set.
    workspaceEvent = 0x80000000u,
    windowEvent = 0x80000003u,
};

struct Message {
    quint32 type = 0;
    QByteArray payload;
};

QByteArray encode(quint32 type, const QByteArray& payload);

// Splits a byte stream into messages.
class Decoder {
public:
    // Takes more bytes; false once the stream is not i3-ipc (the connection
    // should be dropped).
    bool feed(const QByteArray& bytes);
    // The next complete message, if any.
    std::optional<Message> next();

private:
    QByteArray m_buffer;
    bool m_broken = false;
};

// The window a node of sway's tree stands for: its app_id, else (XWayland)
// its WM_CLASS; invalid for a node that is not a window.
TargetWindow windowOfNode(const QJsonObject& node);
// The X window of a node that stands for an X program's window on XWayland;
// 0 for any other node.
quint32 x11WindowOfNode(const QJsonObject& node);
// The focused node in a `get_tree` answer (empty when none is).
QJsonObject focusedNodeOfTree(const QJsonObject& tree);
// The focused window in a `get_tree` answer; invalid when the focus is on an
// empty workspace (or nothing).
TargetWindow focusedWindowOfTree(const QJsonObject& tree);

} // namespace swayipc

namespace hyprland {

// The window of a "j/activewindow" answer; invalid for "{}" or garbage.
TargetWindow windowOfActiveWindow(const QByteArray& json);
// Whether an event line from .socket2.sock means the focus may have moved.
bool isFocusEvent(const QByteArray& line);
// The request socket and the event socket of `instance`, the first that exists
// (with `runtimeDir` first, then /tmp/hypr).
QString socketPath(const QString& runtimeDir, const QString& instance, const QString& fileName);

} // namespace hyprland

class SwayFocusSource : public FocusSource {
    Q_OBJECT
public:
    explicit SwayFocusSource(QString socketPath);
    ~SwayFocusSource() override;

    QString name() const override { return QStringLiteral("sway IPC"); }
    bool start() override;
    bool isRunning() const override;
    // As sway has it now: sway tells no event when a surface of the
    // desktop's own layers takes the keyboard (a launcher such as wofi,
    // bemenu or fuzzel, a lock screen), and its tree then has no node
    // focused at all; no window is in front then.
    TargetWindow focusedWindow() override;
    // A native Wayland window gets the keys as soon as sway reports it
    // focused (sway hands them on to its focus); an X program's window only
    // once XWayland's own focus is in it too (XWaylandFocus.h). Nothing to
    // tell when XWayland cannot be asked.
    std::optional<bool> keysReach(const TargetWindow& window) override;

private:
    void read();
    void handle(const swayipc::Message& message);
    // `x11Window`: the focused window's X window on XWayland, 0 for a native one.
    void setFocused(const TargetWindow& window, quint32 x11Window = 0);
    void requestTree();
    // Asks for the tree and handles what sway sends until its answer is in
    // (a while at most): the focus as it is, not as last told.
    void catchUp();

    QString m_path;
    QLocalSocket* m_socket = nullptr;
    swayipc::Decoder m_decoder;
    bool m_sawTree = false;
    // Trees asked for and not answered yet (sway answers in order).
    int m_treesAsked = 0;
    // Within the handling of sway's messages (a focus change told there).
    bool m_reading = false;
    // A question was not answered within its wait.
    bool m_unanswered = false;
    // The last tree had no node focused: a surface of the desktop's own holds the keyboard.
    bool m_nothingFocused = false;
    TargetWindow m_focused;
    quint32 m_focusedX11Window = 0;
    // Opened when an X program's window first gets the focus (XWayland runs then).
    std::unique_ptr<wayland::XWaylandFocus> m_xwayland;
};

class HyprlandFocusSource : public FocusSource {
    Q_OBJECT
public:
    HyprlandFocusSource(QString requestSocket, QString eventSocket);
    ~HyprlandFocusSource() override;

    QString name() const override { return QStringLiteral("Hyprland IPC"); }
    bool start() override;
    bool isRunning() const override;
    TargetWindow focusedWindow() override { return m_focused; }

private:
    void readEvents();
    void query();

    QString m_requestPath;
    QString m_eventPath;
    QLocalSocket* m_events = nullptr;
    QByteArray m_eventBuffer;
    quint64 m_generation = 0;
    TargetWindow m_focused;
};

} // namespace parlen
