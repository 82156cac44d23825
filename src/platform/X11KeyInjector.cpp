#include "platform/X11KeyInjector.h"

#include "platform/X11Connection.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <vector>

namespace parlen {

namespace {

struct KeyName {
    xcb_keysym_t keysym;
    xcb_keycode_t evdevFallback; // the key's place on a PC keyboard, for layouts without the symbol
};

constexpr KeyName controlKey { 0xffe3, 37 };  // Control_L
constexpr KeyName shiftKey { 0xffe1, 50 };    // Shift_L
constexpr KeyName backspaceKey { 0xff08, 22 }; // BackSpace
constexpr KeyName vKey { 0x0076, 55 };
constexpr KeyName cKey { 0x0063, 54 };
constexpr KeyName leftKey { 0xff51, 113 }; // Left

KeyName nameOf(SyntheticKey key)
{
    switch (key) {
    case SyntheticKey::v:
        return vKey;
    case SyntheticKey::c:
        return cKey;
    case SyntheticKey::backspace:
        return backspaceKey;
    case SyntheticKey::left:
        return leftKey;
    }
    return backspaceKey;
}

xcb_keycode_t keycodeOf(xcb_key_symbols_t* symbols, const KeyName& name, xcb_keycode_t minKeycode)
{
    xcb_keycode_t result = 0;
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, name.keysym)) {
        result = codes[0] == XCB_NO_SYMBOL ? 0 : codes[0];
        free(codes);
    }
    // Layouts without Latin letters (a Cyrillic-only map) still have the key;
    // programs match their shortcuts on it.
    if (!result && minKeycode == 8)
        result = name.evdevFallback;
    return result;
}

} // namespace

bool X11KeyInjector::isAvailable()
{
    x11::Connection* connection = x11::Connection::shared();
    return connection && connection->hasXTest();
}

bool X11KeyInjector::sendChord(SyntheticKey key, KeyModifiers modifiers)
{
    x11::Connection* connection = x11::Connection::shared();
    if (!connection || !connection->hasXTest())
        return false;
    xcb_connection_t* c = connection->raw();
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    if (!symbols)
        return false;
    const xcb_keycode_t minKeycode = xcb_get_setup(c)->min_keycode;
    std::vector<xcb_keycode_t> held;
    if (modifiers.testFlag(KeyModifier::control))
        held.push_back(keycodeOf(symbols, controlKey, minKeycode));
    if (modifiers.testFlag(KeyModifier::shift))
        held.push_back(keycodeOf(symbols, shiftKey, minKeycode));
    const xcb_keycode_t main = keycodeOf(symbols, nameOf(key), minKeycode);
    xcb_key_symbols_free(symbols);
    if (!main)
        return false;
    for (xcb_keycode_t code : held) {
        if (!code)
            return false;
    }

    std::vector<xcb_void_cookie_t> cookies;
    auto send = [&](uint8_t type, xcb_keycode_t code) {
        cookies.push_back(xcb_test_fake_input_checked(c, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
    };
    for (xcb_keycode_t code : held)
        send(XCB_KEY_PRESS, code);
    send(XCB_KEY_PRESS, main);
    send(XCB_KEY_RELEASE, main);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        send(XCB_KEY_RELEASE, *it);
    bool ok = true;
    for (const xcb_void_cookie_t& cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
            ok = false;
            free(error);
        }
    }
    return ok && connection->sync();
}

} // namespace parlen
