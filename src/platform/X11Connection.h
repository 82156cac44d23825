#pragma once
// The program's own connection to the X server, for reading window properties
// (EWMH) and for synthetic keys (XTest). It is separate from Qt's connection,
// so it works with any Qt platform plugin. Main thread only.

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <string>

struct xcb_connection_t;

namespace parlen::x11 {

// True in a Wayland session. The X server there (Xwayland) sees only X
// clients, so the active window and synthetic keys cannot be trusted.
bool isWaylandSession();

class Connection {
public:
    // The open connection, or nullptr when there is no usable X display (no
    // DISPLAY, a Wayland session, or the server cannot be reached). A broken
    // connection is replaced by a new one on the next call.
    static Connection* shared();
    // A connection of the caller's own, for code that reads events from it
    // (the shared one serves requests only); nullptr as for `shared()`.
    static std::unique_ptr<Connection> openOwn();
    // A connection of the caller's own to the X server at DISPLAY in a
    // Wayland session too (XWayland), for what the compositor, its window
    // manager, tells there about X windows; nullptr when it cannot be reached.
    static std::unique_ptr<Connection> openXWayland();

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* raw() const { return m_connection; }
    quint32 root() const { return m_root; }
    // The number of the default screen (the "N" of DISPLAY ":0.N").
    int screenNumber() const { return m_screenNumber; }
    bool hasXTest() const { return m_hasXTest; }

    // The atom of `name`, interned once; 0 on failure.
    quint32 atom(const char* name);

    // The value of a window property of any type, up to `maxBytes`; nullopt when
    // the window or the property does not exist. `format` receives 8, 16 or 32.
    std::optional<QByteArray> property(quint32 window, quint32 property, int* format = nullptr, int maxBytes = 64 * 1024);

    // The part of a resource id that names the X client owning it: two windows
    // with the same value belong to the same program connection.
    quint32 clientOf(quint32 resource) const { return resource & ~m_resourceMask; }
    // The process of the X client owning `resource`, as the X server sees it
    // (X-Resource extension, version 1.2). None for the server's own
    // resources, for a client that is gone, for clients on other machines,
    // and where the server does not tell.
    std::optional<qint64> processOf(quint32 resource);

    // Waits until the server has processed every request sent so far.
    bool sync();

private:
    Connection(xcb_connection_t* connection, int screen);
    static Connection* open();

    xcb_connection_t* m_connection = nullptr;
    quint32 m_root = 0;
    int m_screenNumber = 0;
    quint32 m_resourceMask = 0;
    bool m_hasXTest = false;
    std::optional<bool> m_tellsProcesses; // asked at the first `processOf`
    std::map<std::string, quint32> m_atoms;
};

} // namespace parlen::x11
