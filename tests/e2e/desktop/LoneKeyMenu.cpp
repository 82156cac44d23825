// A desktop's menu that opens when a key is pressed and let go with no other
// key between (as Cinnamon's menu does on the Super keys): the key is taken
// with a passive grab on the root window, the way the window manager takes
// its overlay key; let go alone, a menu opens that holds the keyboard, no
// window the window manager names active, as the desktop's own shell draws it.
//
//   lone-key-menu <keysym name>...   (Super_L, Super_R)
//
// Prints "ready" once the keys are taken, then "menu opened" each time the
// menu opens. A second press alone closes the menu again.

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

xcb_keysym_t keysymOf(const char* name)
{
    if (strcmp(name, "Super_L") == 0)
        return 0xffeb;
    if (strcmp(name, "Super_R") == 0)
        return 0xffec;
    return 0;
}

void say(const char* line)
{
    fputs(line, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    std::set<xcb_keycode_t> taken;
    for (int i = 1; i < argc; ++i) {
        const xcb_keysym_t keysym = keysymOf(argv[i]);
        xcb_keycode_t* codes = keysym ? xcb_key_symbols_get_keycode(symbols, keysym) : nullptr;
        for (xcb_keycode_t* code = codes; code && *code != XCB_NO_SYMBOL; ++code)
            taken.insert(*code);
        free(codes);
    }
    xcb_key_symbols_free(symbols);
    if (taken.empty())
        return 2;
    for (const xcb_keycode_t code : taken) {
        xcb_void_cookie_t grab = xcb_grab_key_checked(c, 1, screen->root, XCB_MOD_MASK_ANY, code, XCB_GRAB_MODE_ASYNC,
                                                      XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* error = xcb_request_check(c, grab)) {
            free(error);
            return 3;
        }
    }
    say("ready");

    xcb_window_t menu = XCB_NONE;
    bool alone = false;
    bool down = false;
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS) {
            const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
            // The taken key goes down (a repeat of it changes nothing), or
            // another key goes down with it held.
            if (!taken.count(press->detail))
                alone = false;
            else if (!down)
                alone = true;
            down = down || taken.count(press->detail);
        } else if (type == XCB_KEY_RELEASE) {
            const auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
            if (taken.count(release->detail) && alone && menu == XCB_NONE) {
                menu = xcb_generate_id(c);
                const uint32_t values[] = { screen->white_pixel, 1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE };
                xcb_create_window(c, XCB_COPY_FROM_PARENT, menu, screen->root, 0, 0, 300, 400, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                                  XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
                xcb_map_window(c, menu);
                xcb_grab_keyboard_reply_t* grab = xcb_grab_keyboard_reply(
                    c, xcb_grab_keyboard(c, 1, menu, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
                free(grab);
                say("menu opened");
            } else if (taken.count(release->detail) && alone && menu != XCB_NONE) {
                xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
                xcb_destroy_window(c, menu);
                menu = XCB_NONE;
                say("menu closed");
            }
            if (taken.count(release->detail)) {
                alone = false;
                down = false;
            }
        }
        free(event);
        xcb_flush(c);
    }
    xcb_disconnect(c);
    return 0;
}
