#include "platform/GlobalClickMonitor.h"

#include "platform/X11Connection.h"

#include <QCursor>
#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>

namespace parlen {

namespace {

constexpr quint32 leftButton = 1;
constexpr quint32 rightButton = 3;

class X11ClickWatch : public ClickWatch {
public:
    X11ClickWatch(std::unique_ptr<x11::Connection> connection, GlobalClickMonitor::Handler handler)
        : m_connection(std::move(connection)), m_handler(std::move(handler))
    {
        xcb_connection_t* c = m_connection->raw();
        m_inputOpcode = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
        struct {
            xcb_input_event_mask_t head;
            uint32_t bits;
        } mask {};
        mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
        mask.head.mask_len = 1;
        mask.bits = XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS;
        xcb_input_xi_select_events(c, m_connection->root(), 1, &mask.head);
        xcb_flush(c);
        m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readEvents(); });
    }

private:
    void readEvents()
    {
        xcb_connection_t* c = m_connection->raw();
        bool pressed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
                auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
                if (generic->extension == m_inputOpcode && generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
                    auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event);
                    pressed = pressed || raw->detail == leftButton || raw->detail == rightButton;
                }
            }
            free(event);
        }
        if (xcb_connection_has_error(c)) {
            m_notifier->setEnabled(false);
            return;
        }
        // The handler may end this watch; nothing of it is touched afterwards.
        if (pressed) {
            const GlobalClickMonitor::Handler handler = m_handler;
            handler(QCursor::pos());
        }
    }

    std::unique_ptr<x11::Connection> m_connection;
    GlobalClickMonitor::Handler m_handler;
    std::unique_ptr<QSocketNotifier> m_notifier;
    quint8 m_inputOpcode = 0;
};

} // namespace

std::unique_ptr<ClickWatch> X11GlobalClickMonitor::watch(Handler onPress)
{
    std::unique_ptr<x11::Connection> connection = x11::Connection::openOwn();
    if (!connection)
        return nullptr;
    xcb_connection_t* c = connection->raw();
    const xcb_query_extension_reply_t* input = xcb_get_extension_data(c, &xcb_input_id);
    if (!input || !input->present)
        return nullptr;
    xcb_input_xi_query_version_reply_t* version
        = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 0), nullptr);
    const bool hasXInput2 = version && version->major_version >= 2;
    free(version);
    if (!hasXInput2)
        return nullptr;
    return std::make_unique<X11ClickWatch>(std::move(connection), std::move(onPress));
}

} // namespace parlen
