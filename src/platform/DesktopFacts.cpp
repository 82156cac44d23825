#include "platform/DesktopFacts.h"

#include "platform/X11Connection.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

namespace parlen::desktop {

namespace {
// The evdev keycode of the right Alt key on a PC keyboard, and the keysyms
// that make it AltGr.
constexpr xcb_keycode_t rightAltKeycode = 108;
constexpr xcb_keysym_t isoLevel3Shift = 0xfe03;
constexpr xcb_keysym_t modeSwitch = 0xff7e;
} // namespace

bool hasCompositor()
{
    x11::Connection* connection = x11::Connection::shared();
    if (!connection)
        return false;
    const quint32 selection = connection->atom("_NET_WM_CM_S0");
    if (!selection)
        return false;
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        connection->raw(), xcb_get_selection_owner(connection->raw(), selection), nullptr);
    const bool owned = reply && reply->owner != XCB_NONE;
    std::free(reply);
    return owned;
}

bool rightAltIsAltGr()
{
    x11::Connection* connection = x11::Connection::shared();
    if (!connection)
        return false;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection->raw());
    if (!symbols)
        return false;
    const xcb_keysym_t keysym = xcb_key_symbols_get_keysym(symbols, rightAltKeycode, 0);
    xcb_key_symbols_free(symbols);
    return keysym == isoLevel3Shift || keysym == modeSwitch;
}

} // namespace parlen::desktop
