// A clipboard program of its own kind, for the X11 tests: as clipboard
// history programs do, it asks every new owner of the clipboard for its list
// of formats at once, and reads the text at a moment of its own, here when
// told. It has no window on screen and pastes into nothing.
//
// Commands on standard input, one per line, answered on standard output:
//   seen -> "seen <n>"     (new owners asked for their formats so far)
//   read -> "read <text>"  (the clipboard's text, read now; percent-encoded, "-" when none)
//   fetch <target>          -> "fetched <content, percent-encoded; '-' when refused or empty>"
//   fetchmultiple <target>  -> the same, asked for as the one target of a MULTIPLE request
// Started, it prints "ready <its window> <process id>" (the window it asks
// from; requests come from its client).

#include <QByteArray>
#include <QUrl>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace {

void answer(const QByteArray& line)
{
    fwrite(line.constData(), 1, size_t(line.size()), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

class Follower {
public:
    Follower()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        free(xcb_xfixes_query_version_reply(m_connection, xcb_xfixes_query_version(m_connection, 5, 0), nullptr));
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(m_connection, &xcb_xfixes_id);
        m_eventBase = extension ? extension->first_event : 0;
        m_clipboard = atom("CLIPBOARD");
        m_property = atom("PARLEN_TEST_FOLLOWER");
        xcb_xfixes_select_selection_input(m_connection, m_window, m_clipboard, XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
        xcb_flush(m_connection);
    }
    ~Follower() { xcb_disconnect(m_connection); }

    int descriptor() const { return xcb_get_file_descriptor(m_connection); }
    xcb_window_t window() const { return m_window; }

    // Asks each new owner seen since the last call for its formats.
    void followOwners()
    {
        if (m_ownerChanged) {
            m_ownerChanged = false;
            fetch("TARGETS");
            ++m_noticed;
        }
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            bool newOwner = false;
            if (m_eventBase && (event->response_type & 0x7f) == m_eventBase + XCB_XFIXES_SELECTION_NOTIFY)
                newOwner = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event)->owner != XCB_NONE;
            free(event);
            if (newOwner) {
                fetch("TARGETS");
                ++m_noticed;
            }
        }
    }
    int noticed() const { return m_noticed; }

    // The content in `target`, asked for alone or as the one target of a
    // MULTIPLE request; nullopt when the owner refuses. New owners seen
    // meanwhile are asked for their formats afterwards.
    std::optional<QByteArray> fetch(const char* target, bool multiple = false)
    {
        if (!multiple)
            return convert(atom(target), m_property);
        const xcb_atom_t pairs = atom("PARLEN_TEST_PAIRS");
        const xcb_atom_t pair[2] = { atom(target), m_property };
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, pairs, atom("ATOM_PAIR"), 32, 2, pair);
        const std::optional<QByteArray> answered = convert(atom("MULTIPLE"), pairs, false);
        // The owner marks a target it refused with no property.
        if (!answered || answered->size() < 8 || reinterpret_cast<const xcb_atom_t*>(answered->constData())[1] == XCB_NONE)
            return std::nullopt;
        return property(m_property);
    }

private:
    std::optional<QByteArray> convert(xcb_atom_t target, xcb_atom_t into, bool remove = true)
    {
        xcb_convert_selection(m_connection, m_window, m_clipboard, target, into, XCB_CURRENT_TIME);
        xcb_flush(m_connection);
        while (xcb_generic_event_t* event = xcb_wait_for_event(m_connection)) {
            if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) {
                // Asked about in `followOwners` (an owner change during the read).
                if (m_eventBase && (event->response_type & 0x7f) == m_eventBase + XCB_XFIXES_SELECTION_NOTIFY)
                    m_ownerChanged = true;
                free(event);
                continue;
            }
            const xcb_atom_t answered = reinterpret_cast<xcb_selection_notify_event_t*>(event)->property;
            free(event);
            if (answered == XCB_NONE)
                return std::nullopt;
            return property(into, remove);
        }
        return std::nullopt;
    }

    std::optional<QByteArray> property(xcb_atom_t name, bool remove = true)
    {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, remove, m_window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
        if (!reply)
            return std::nullopt;
        QByteArray data(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
        free(reply);
        return data;
    }

public:

private:
    xcb_atom_t atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply
            = xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
        free(reply);
        return value;
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_window;
    uint8_t m_eventBase = 0;
    xcb_atom_t m_clipboard;
    xcb_atom_t m_property;
    int m_noticed = 0;
    bool m_ownerChanged = false;
};

} // namespace

int main()
{
    Follower follower;
    answer("ready " + QByteArray::number(follower.window()) + ' ' + QByteArray::number(qint64(getpid())));
    QByteArray pending;
    while (true) {
        follower.followOwners();
        pollfd descriptors[2] = { { follower.descriptor(), POLLIN, 0 }, { STDIN_FILENO, POLLIN, 0 } };
        if (poll(descriptors, 2, -1) < 0)
            continue;
        if (!(descriptors[1].revents & (POLLIN | POLLHUP)))
            continue;
        char buffer[1024];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0)
            return 0;
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (line == "seen") {
                answer("seen " + QByteArray::number(follower.noticed()));
            } else if (line == "read") {
                const QByteArray text = follower.fetch("UTF8_STRING").value_or(QByteArray());
                answer("read " + (text.isEmpty() ? QByteArray("-") : QUrl::toPercentEncoding(QString::fromUtf8(text))));
            } else if (line.startsWith("fetch ") || line.startsWith("fetchmultiple ")) {
                const bool multiple = line.startsWith("fetchmultiple ");
                const QByteArray target = line.mid(line.indexOf(' ') + 1);
                const QByteArray content = follower.fetch(target.constData(), multiple).value_or(QByteArray());
                answer("fetched " + (content.isEmpty() ? QByteArray("-") : QUrl::toPercentEncoding(QString::fromLatin1(content))));
            } else {
                answer("error unknown command");
            }
        }
    }
}
