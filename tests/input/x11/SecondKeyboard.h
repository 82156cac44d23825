#pragma once
// A second keyboard on the X server, as a user's second keyboard (or a
// program typing through XTest on a device of its own) is: a master device
// pair of its own, whose XTest keyboard sends the keys. Its raw key events
// come from that device, not from the XTest keyboard xdotool types with.
// The devices go away with the object.

#include <QByteArray>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace parlen::test {

class SecondKeyboard {
public:
    SecondKeyboard()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        free(xcb_input_xi_query_version_reply(m_connection, xcb_input_xi_query_version(m_connection, 2, 2), nullptr));
        // A master pair named `name`: "<name> pointer", "<name> keyboard" and their XTest devices.
        const QByteArray name = "parlen second keyboard";
        std::vector<char> change(sizeof(xcb_input_add_master_t) + (name.size() + 3) / 4 * 4, 0);
        auto* add = reinterpret_cast<xcb_input_add_master_t*>(change.data());
        add->type = XCB_INPUT_HIERARCHY_CHANGE_TYPE_ADD_MASTER;
        add->len = quint16(change.size() / 4);
        add->name_len = quint16(name.size());
        add->send_core = 1;
        add->enable = 1;
        std::memcpy(add + 1, name.constData(), name.size());
        if (xcb_generic_error_t* error = xcb_request_check(
                m_connection,
                xcb_input_xi_change_hierarchy_checked(m_connection, 1,
                                                      reinterpret_cast<const xcb_input_hierarchy_change_t*>(add)))) {
            free(error);
            return;
        }
        xcb_input_xi_query_device_reply_t* devices = xcb_input_xi_query_device_reply(
            m_connection, xcb_input_xi_query_device(m_connection, XCB_INPUT_DEVICE_ALL), nullptr);
        if (!devices)
            return;
        for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem; xcb_input_xi_device_info_next(&it)) {
            const QByteArray device(xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data));
            if (device == name + " pointer")
                m_pointer = it.data->deviceid;
            else if (device == name + " keyboard")
                m_keyboard = it.data->deviceid;
        }
        free(devices);
        // This connection's XTest requests go through the new pair's XTest devices.
        if (m_pointer) {
            if (xcb_generic_error_t* error = xcb_request_check(
                    m_connection, xcb_input_xi_set_client_pointer_checked(m_connection, XCB_NONE, m_pointer))) {
                free(error);
                m_pointer = 0;
            }
        }
    }
    ~SecondKeyboard()
    {
        if (m_keyboard) {
            xcb_input_remove_master_t remove {};
            remove.type = XCB_INPUT_HIERARCHY_CHANGE_TYPE_REMOVE_MASTER;
            remove.len = sizeof(remove) / 4;
            remove.deviceid = m_keyboard;
            remove.return_mode = XCB_INPUT_CHANGE_MODE_FLOAT;
            free(xcb_request_check(m_connection,
                                   xcb_input_xi_change_hierarchy_checked(
                                       m_connection, 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(&remove))));
        }
        xcb_disconnect(m_connection);
    }
    SecondKeyboard(const SecondKeyboard&) = delete;
    SecondKeyboard& operator=(const SecondKeyboard&) = delete;

    bool ready() const { return m_pointer != 0 && m_keyboard != 0; }

    // The key of `keysym` goes down (up) on this keyboard; true once the
    // server has taken it.
    bool keyDown(quint32 keysym) { return send(XCB_KEY_PRESS, keysym); }
    bool keyUp(quint32 keysym) { return send(XCB_KEY_RELEASE, keysym); }

private:
    bool send(quint8 type, quint32 keysym)
    {
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(m_connection);
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        const xcb_keycode_t keycode = codes ? codes[0] : XCB_NO_SYMBOL;
        free(codes);
        xcb_key_symbols_free(symbols);
        if (keycode == XCB_NO_SYMBOL)
            return false;
        const xcb_void_cookie_t sent = xcb_test_fake_input_checked(m_connection, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                                                                   0);
        xcb_generic_error_t* error = xcb_request_check(m_connection, sent);
        free(error);
        return error == nullptr;
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_input_device_id_t m_pointer = 0;
    xcb_input_device_id_t m_keyboard = 0;
};

} // namespace parlen::test
