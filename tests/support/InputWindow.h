#pragma once
// A window of this program on a real X server (with-xvfb.sh) that the test
// clicks through the window system (XTest), as the user's mouse does: for
// checking that the interface takes the user's input while other work is
// under way. A timer or a posted call does not show that: a nested event loop
// that leaves the user's input for later (a blocking wait's) runs those too.

#include "platform/X11Connection.h"
#include "support/Wait.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

namespace parlen::test {

class InputWindow : public QWidget {
public:
    InputWindow()
    {
        setWindowTitle(QStringLiteral("Input"));
        resize(240, 160);
    }

    // Shows the window and waits until a click reaches it. False without an X
    // server, or when the window takes no click.
    bool showAndTakeAClick()
    {
        x11::Connection* connection = x11::Connection::shared();
        if (!connection || !connection->hasXTest())
            return false;
        show();
        if (!waitUntil([this] { return windowHandle() && windowHandle()->isExposed() && isViewable(); }))
            return false;
        bool taken = false;
        whenClicked = [&taken] { taken = true; };
        click();
        const bool arrived = waitUntil([&taken] { return taken; });
        whenClicked = nullptr;
        return arrived;
    }

    // Clicks the middle of the window through the X server; `whenClicked` runs as the window handles it.
    void click()
    {
        x11::Connection* connection = x11::Connection::shared();
        const std::optional<QPoint> middle = middleOnScreen();
        if (!connection || !middle)
            return;
        xcb_connection_t* raw = connection->raw();
        xcb_test_fake_input(raw, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, connection->root(), qint16(middle->x()),
                            qint16(middle->y()), 0);
        xcb_test_fake_input(raw, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(raw, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        connection->sync();
    }

    std::function<void()> whenClicked;

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (whenClicked)
            whenClicked();
        QWidget::mousePressEvent(event);
    }

private:
    bool isViewable() const
    {
        xcb_connection_t* raw = x11::Connection::shared()->raw();
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            raw, xcb_get_window_attributes(raw, quint32(winId())), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return viewable;
    }

    // The window's middle on the screen, as the X server has it (the window manager may have moved it).
    std::optional<QPoint> middleOnScreen() const
    {
        x11::Connection* connection = x11::Connection::shared();
        xcb_connection_t* raw = connection->raw();
        const auto window = quint32(winId());
        xcb_get_geometry_reply_t* size = xcb_get_geometry_reply(raw, xcb_get_geometry(raw, window), nullptr);
        xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
            raw, xcb_translate_coordinates(raw, window, connection->root(), 0, 0), nullptr);
        std::optional<QPoint> middle;
        if (size && origin)
            middle = QPoint(origin->dst_x + size->width / 2, origin->dst_y + size->height / 2);
        std::free(size);
        std::free(origin);
        return middle;
    }
};

} // namespace parlen::test
