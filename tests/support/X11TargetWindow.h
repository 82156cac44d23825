#pragma once
// A small Qt text window in a process of its own, for tests on a real X
// server (with-xvfb.sh): the program under test pastes into it, types into
// it or reads its selection. The test program defines PARLEN_PASTE_TARGET as
// the path of the window's program (tests/platform/x11/target).

#include "platform/X11Connection.h"
#include "platform/X11Workspace.h"
#include "support/ChildWindow.h"
#include "support/Wait.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QUrl>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstring>
#include <optional>

namespace parlen::test {

inline QString encoded(const QString& text)
{
    return text.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(QUrl::toPercentEncoding(text));
}

inline QString decoded(const QString& text)
{
    return text == QLatin1String("-") ? QString() : QUrl::fromPercentEncoding(text.toLatin1());
}

// The top-level window of the program `pid` on this display; 0 when it has none (yet).
inline quint32 windowOfProcess(qint64 pid)
{
    x11::Connection* connection = x11::Connection::shared();
    int format = 0;
    const std::optional<QByteArray> list = connection->property(connection->root(), connection->atom("_NET_CLIENT_LIST"), &format,
                                                                4 * 1024);
    if (!list || format != 32)
        return 0;
    for (qsizetype i = 0; i + 4 <= list->size(); i += 4) {
        quint32 window = 0;
        memcpy(&window, list->constData() + i, sizeof window);
        if (X11Workspace::describe(window).pid == pid)
            return window;
    }
    return 0;
}

// One paste-target window in its own process.
class TargetProcess : public ChildWindow {
public:
    explicit TargetProcess(const QString& title, const QStringList& extraArguments = {},
                           const QString& program = QStringLiteral(PARLEN_PASTE_TARGET))
        : ChildWindow(program, QStringList { QStringLiteral("--title"), title } + extraArguments)
    {
    }

    QString text() { return decoded(request(QStringLiteral("text"), QStringLiteral("text"))); }
    void setText(const QString& text) { request(QStringLiteral("set ") + encoded(text), QStringLiteral("ok")); }
    // Selects `length` characters from `start` (also as the primary selection).
    void select(int start, int length)
    {
        request(QStringLiteral("select %1 %2").arg(start).arg(length), QStringLiteral("ok"));
    }
    // The text selected in the field now.
    QString selected() { return decoded(request(QStringLiteral("selected"), QStringLiteral("selected"))); }
    bool hasFocus() { return request(QStringLiteral("focus"), QStringLiteral("focus")) == QLatin1String("1"); }
    QString keys() { return decoded(request(QStringLiteral("keys"), QStringLiteral("keys"))); }
    // With "--hold-paste": acts on the held paste chord (or the next one) now.
    void releasePaste() { request(QStringLiteral("paste"), QStringLiteral("ok")); }

    struct Clip {
        QStringList formats;
        QString text;
        QString picture;
    };
    Clip clipboard()
    {
        const QStringList parts = request(QStringLiteral("getclip"), QStringLiteral("clip")).split(QLatin1Char(' '));
        if (parts.size() != 3)
            return {};
        return { decoded(parts[0]).split(QLatin1Char(','), Qt::SkipEmptyParts), decoded(parts[1]), parts[2] };
    }
    void setClipboard(const QString& text) { request(QStringLiteral("setclip ") + encoded(text), QStringLiteral("ok")); }
    // A text of `length` characters, "0123456789" over and over.
    void setLongClipboard(qsizetype length)
    {
        request(QStringLiteral("setlongclip %1").arg(length), QStringLiteral("ok"));
    }
};

// Asks the window manager to activate `window`, as a pager or task bar does.
inline void requestActivation(quint32 window)
{
    x11::Connection* connection = x11::Connection::shared();
    ASSERT_NE(connection, nullptr);
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = connection->atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2; // source: pager
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection->raw(), 0, connection->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, reinterpret_cast<const char*>(&event));
    connection->sync();
}

inline bool activate(TargetProcess& target)
{
    requestActivation(target.windowId);
    return test::waitUntil([&] { return X11Workspace().activeWindow().id == target.windowId && target.hasFocus(); });
}

} // namespace parlen::test
