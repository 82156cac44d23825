#include "platform/wayland/XWaylandFocus.h"

#include "base/Log.h"

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>

namespace parlen::wayland {

namespace {

// The focus values that are no window.
constexpr quint32 focusNone = 0;
constexpr quint32 focusPointerRoot = 1;
// Far deeper than any program nests the window that takes the keys.
constexpr int deepestFocusWindow = 32;

} // namespace

XWaylandFocus::XWaylandFocus(const QString& display)
{
    if (display.isEmpty())
        return;
    m_connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(m_connection)) {
        log(QStringLiteral("[FocusSource] ⚠️ XWayland (%1) cannot be reached; keys go to an X program's window on the "
                           "compositor's word alone")
                .arg(display));
        close();
    }
}

XWaylandFocus::~XWaylandFocus()
{
    close();
}

void XWaylandFocus::close()
{
    if (m_connection)
        xcb_disconnect(m_connection);
    m_connection = nullptr;
    m_question.reset();
}

bool XWaylandFocus::isOpen() const
{
    return m_connection && !xcb_connection_has_error(m_connection);
}

std::optional<bool> XWaylandFocus::holds(quint32 window)
{
    if (!isOpen())
        return std::nullopt;
    if (window != m_window) {
        forget();
        m_window = window;
    }
    takeAnswers();
    if (!isOpen())
        return std::nullopt;
    if (!m_question)
        askFocus();
    return m_holds;
}

void XWaylandFocus::forget()
{
    if (m_question && isOpen())
        xcb_discard_reply(m_connection, m_question->sequence);
    m_question.reset();
    m_holds = false;
}

void XWaylandFocus::askFocus()
{
    m_question = Question { xcb_get_input_focus(m_connection).sequence, false, 0 };
    xcb_flush(m_connection);
}

void XWaylandFocus::askParentOf(quint32 window, int depth)
{
    m_question = Question { xcb_query_tree(m_connection, window).sequence, true, depth };
    xcb_flush(m_connection);
}

void XWaylandFocus::answer(bool holds)
{
    m_holds = holds;
    m_question.reset();
}

void XWaylandFocus::takeAnswers()
{
    // Nothing is selected, but some events come to every client: they are
    // let go of, not kept.
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(m_connection))
        std::free(event);
    while (m_question) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        // Reads what has arrived, without waiting.
        if (!xcb_poll_for_reply(m_connection, m_question->sequence, &reply, &error))
            return;
        if (xcb_connection_has_error(m_connection)) {
            log(QStringLiteral("[FocusSource] ⚠️ The connection to XWayland broke"));
            std::free(reply);
            std::free(error);
            close();
            return;
        }
        if (error || !reply) {
            // The window went away meanwhile: the focus moves on, and is asked again.
            std::free(error);
            std::free(reply);
            answer(false);
            return;
        }
        if (!m_question->parent) {
            const quint32 focus = static_cast<xcb_get_input_focus_reply_t*>(reply)->focus;
            std::free(reply);
            if (focus == m_window)
                answer(true);
            else if (focus == focusNone || focus == focusPointerRoot)
                answer(false);
            else
                askParentOf(focus, 1);
            continue;
        }
        const auto* tree = static_cast<xcb_query_tree_reply_t*>(reply);
        const quint32 parent = tree->parent;
        const quint32 root = tree->root;
        std::free(reply);
        if (parent == m_window)
            answer(true);
        else if (parent == XCB_WINDOW_NONE || parent == root || m_question->depth >= deepestFocusWindow)
            answer(false);
        else
            askParentOf(parent, m_question->depth + 1);
    }
}

} // namespace parlen::wayland
