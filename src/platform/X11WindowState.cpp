#include "platform/X11WindowState.h"

#include "platform/X11Connection.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace parlen::x11 {

void keepOutOfTaskbarAndSwitcher(WId window)
{
    Connection* connection = Connection::shared();
    if (!connection || !window)
        return;
    const quint32 state = connection->atom("_NET_WM_STATE");
    const quint32 skipTaskbar = connection->atom("_NET_WM_STATE_SKIP_TASKBAR");
    const quint32 skipPager = connection->atom("_NET_WM_STATE_SKIP_PAGER");
    if (!state || !skipTaskbar || !skipPager)
        return;
    std::vector<quint32> atoms;
    int format = 0;
    if (const std::optional<QByteArray> current = connection->property(quint32(window), state, &format); current && format == 32) {
        atoms.resize(size_t(current->size()) / sizeof(quint32));
        std::memcpy(atoms.data(), current->constData(), atoms.size() * sizeof(quint32));
    }
    for (quint32 atom : { skipTaskbar, skipPager }) {
        if (std::find(atoms.begin(), atoms.end(), atom) == atoms.end())
            atoms.push_back(atom);
    }
    xcb_change_property(connection->raw(), XCB_PROP_MODE_REPLACE, xcb_window_t(window), state, XCB_ATOM_ATOM, 32,
                        quint32(atoms.size()), atoms.data());
    connection->sync();
}

void useScreenColormap(WId window)
{
    Connection* connection = Connection::shared();
    if (!connection || !window)
        return;
    xcb_connection_t* c = connection->raw();
    const xcb_screen_t* screen = nullptr;
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it)) {
        if (it.data->root == connection->root())
            screen = it.data;
    }
    xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
        c, xcb_get_window_attributes(c, xcb_window_t(window)), nullptr);
    const bool screenVisual = screen && attributes && attributes->visual == screen->root_visual;
    const bool other = screenVisual && attributes->colormap != screen->default_colormap;
    std::free(attributes);
    if (!other)
        return;
    const quint32 colormap = screen->default_colormap;
    xcb_change_window_attributes(c, xcb_window_t(window), XCB_CW_COLORMAP, &colormap);
    connection->sync();
}

} // namespace parlen::x11
