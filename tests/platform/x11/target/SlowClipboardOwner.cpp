// Holds the clipboard and hands its text over piece by piece (INCR), one
// piece every --pace-ms milliseconds: an owner that answers slowly, written
// against the X protocol directly so that the test sees each step of its
// transfers. It reads commands on standard input, one per line, and answers
// on standard output, one line per command:
//
//   state  -> "state <going|complete|abandoned|idle> <pieces handed in the latest transfer>"
//   fast   -> "ok"   (from now on every piece is handed over as soon as it is asked for)
//
// A transfer is complete once the requestor has taken the empty last piece,
// and abandoned when the requestor's window goes before that. The content is
// --pieces pieces of --piece-size bytes, "abc…z" over and over. When it holds
// the clipboard it prints "ready <window id> <process id>"; it ends when its
// standard input closes.

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

xcb_connection_t* connection = nullptr;

xcb_atom_t atom(const char* name)
{
    xcb_intern_atom_reply_t* reply
        = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
    free(reply);
    return value;
}

void answer(const std::string& line)
{
    printf("%s\n", line.c_str());
    fflush(stdout);
}

struct Transfer {
    xcb_atom_t property = XCB_NONE;
    int handed = 0;           // pieces handed over so far
    bool asked = false;       // the requestor deleted the last piece: the next one is due
    bool lastHanded = false;  // the empty last piece is on the window
    Clock::time_point due {};
};

struct Latest {
    std::string state = "idle";
    int handed = 0;
};

} // namespace

int main(int argc, char** argv)
{
    int pieces = 100;
    int pieceSize = 4096;
    int paceMs = 2500;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--pieces")
            pieces = atoi(argv[i + 1]);
        else if (name == "--piece-size")
            pieceSize = atoi(argv[i + 1]);
        else if (name == "--pace-ms")
            paceMs = atoi(argv[i + 1]);
    }
    std::vector<char> piece(static_cast<size_t>(pieceSize));
    for (int i = 0; i < pieceSize; ++i)
        piece[size_t(i)] = char('a' + i % 26);

    connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection))
        return 1;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t clipboard = atom("CLIPBOARD");
    const xcb_atom_t targets = atom("TARGETS");
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    const xcb_atom_t incr = atom("INCR");
    xcb_set_selection_owner(connection, window, clipboard, XCB_CURRENT_TIME);
    xcb_get_selection_owner_reply_t* owner
        = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, clipboard), nullptr);
    const bool owns = owner && owner->owner == window;
    free(owner);
    if (!owns)
        return 1;
    answer("ready " + std::to_string(window) + ' ' + std::to_string(getpid()));

    std::map<xcb_window_t, Transfer> transfers;
    Latest latest;
    xcb_window_t latestRequestor = XCB_NONE;
    const auto ended = [&](xcb_window_t requestor, const char* state) {
        if (requestor == latestRequestor)
            latest.state = state;
        transfers.erase(requestor);
    };
    std::string input;
    while (true) {
        // The next piece due.
        int timeout = -1;
        const Clock::time_point now = Clock::now();
        for (auto& [requestor, transfer] : transfers) {
            if (!transfer.asked || transfer.lastHanded)
                continue;
            if (transfer.due <= now) {
                const bool last = transfer.handed == pieces;
                xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, transfer.property, utf8, 8,
                                    last ? 0 : uint32_t(pieceSize), piece.data());
                transfer.asked = false;
                transfer.lastHanded = last;
                if (!last)
                    ++transfer.handed;
                if (requestor == latestRequestor)
                    latest.handed = transfer.handed;
            } else {
                const int wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(transfer.due - now).count()) + 1;
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            }
        }
        xcb_flush(connection);
        pollfd descriptors[2] = { { xcb_get_file_descriptor(connection), POLLIN, 0 }, { STDIN_FILENO, POLLIN, 0 } };
        poll(descriptors, 2, timeout);
        if (descriptors[1].revents) {
            char buffer[256];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0)
                return 0;
            input.append(buffer, size_t(n));
            size_t end;
            while ((end = input.find('\n')) != std::string::npos) {
                const std::string command = input.substr(0, end);
                input.erase(0, end + 1);
                if (command == "state") {
                    answer("state " + latest.state + ' ' + std::to_string(latest.handed));
                } else if (command == "fast") {
                    paceMs = 0;
                    for (auto& [requestor, transfer] : transfers)
                        transfer.due = Clock::now();
                    answer("ok");
                } else {
                    answer("error unknown command");
                }
            }
        }
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            switch (event->response_type & 0x7f) {
            case XCB_SELECTION_REQUEST: {
                const auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
                xcb_selection_notify_event_t notify {};
                notify.response_type = XCB_SELECTION_NOTIFY;
                notify.time = request->time;
                notify.requestor = request->requestor;
                notify.selection = request->selection;
                notify.target = request->target;
                notify.property = request->property == XCB_NONE ? request->target : request->property;
                if (request->target == targets) {
                    const xcb_atom_t offered[] = { targets, utf8 };
                    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, notify.property,
                                        XCB_ATOM_ATOM, 32, 2, offered);
                } else if (request->target == utf8) {
                    // Asked before anything is written, so that no deletion is missed.
                    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
                    xcb_change_window_attributes(connection, request->requestor, XCB_CW_EVENT_MASK, &events);
                    const uint32_t size = uint32_t(pieces) * uint32_t(pieceSize);
                    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, notify.property, incr, 32,
                                        1, &size);
                    Transfer transfer;
                    transfer.property = notify.property;
                    transfers[request->requestor] = transfer;
                    latestRequestor = request->requestor;
                    latest = { "going", 0 };
                } else {
                    notify.property = XCB_NONE;
                }
                xcb_send_event(connection, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
                break;
            }
            case XCB_PROPERTY_NOTIFY: {
                const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
                const auto found = transfers.find(change->window);
                if (found == transfers.end() || change->atom != found->second.property
                    || change->state != XCB_PROPERTY_DELETE)
                    break;
                Transfer& transfer = found->second;
                if (transfer.lastHanded) {
                    ended(change->window, "complete");
                    break;
                }
                // The first piece goes at once, the others at the pace.
                transfer.asked = true;
                transfer.due = Clock::now() + std::chrono::milliseconds(transfer.handed == 0 ? 0 : paceMs);
                break;
            }
            case XCB_DESTROY_NOTIFY: {
                const auto* destroyed = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
                if (transfers.count(destroyed->window))
                    ended(destroyed->window, "abandoned");
                break;
            }
            case 0: { // an error: a write to a requestor's window that is gone
                const auto* error = reinterpret_cast<xcb_generic_error_t*>(event);
                if (error->error_code == XCB_WINDOW && transfers.count(error->resource_id))
                    ended(error->resource_id, "abandoned");
                break;
            }
            default:
                break;
            }
            free(event);
        }
        if (xcb_connection_has_error(connection))
            return 1;
    }
}
