#pragma once
// Where XWayland's own keyboard focus is, asked over a connection of its own.
//
// A wlroots compositor gives an X program's window the focus in two steps: it
// asks XWayland over the X protocol to move its focus there, and tells its IPC
// clients at once. XWayland moves its focus only when it gets to that request,
// and it hands the keys that reach it over its Wayland connection to the X
// window that has its focus when it takes them, before the requests of X
// clients still waiting. So keys sent on the compositor's word alone, while
// XWayland is behind (a busy machine), go to the X window that had the focus
// before, or nowhere.
//
// Asking never waits for XWayland: a question goes out, and its answer is
// taken up when it is there. Main thread only.

#include <QString>

#include <optional>

struct xcb_connection_t;

namespace parlen::wayland {

class XWaylandFocus {
public:
    // Connects to XWayland at `display` (":0"); see `isOpen()`.
    explicit XWaylandFocus(const QString& display);
    ~XWaylandFocus();
    XWaylandFocus(const XWaylandFocus&) = delete;
    XWaylandFocus& operator=(const XWaylandFocus&) = delete;

    // Connected, and the connection is whole.
    bool isOpen() const;

    // Whether XWayland's keyboard focus is on X window `window` or on a window
    // inside it, as its latest answer since the last `forget()` says; false
    // until an answer came. Each call takes up the answers that arrived and
    // sends the next question when none is out, so asking again follows the
    // focus. nullopt when the connection is not open.
    std::optional<bool> holds(quint32 window);

    // The focus moved: answers to questions asked before no longer count.
    void forget();

private:
    void takeAnswers();
    // Sends a question (its sequence number is kept).
    void askFocus();
    void askParentOf(quint32 window, int depth);
    void answer(bool holds);
    void close();

    xcb_connection_t* m_connection = nullptr;
    // The window asked about, and whether the focus is in it.
    quint32 m_window = 0;
    bool m_holds = false;
    // The question out: the focus, or the parent of a window the focus is in
    // (`depth` windows below the one that has the focus).
    struct Question {
        unsigned int sequence = 0;
        bool parent = false;
        int depth = 0;
    };
    std::optional<Question> m_question;
};

} // namespace parlen::wayland
