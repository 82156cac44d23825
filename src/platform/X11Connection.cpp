#include "platform/X11Connection.h"

#include <QtGlobal>

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace parlen::x11 {

bool isWaylandSession()
{
    if (qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0)
        return true;
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

namespace {
std::unique_ptr<Connection>& current()
{
    static std::unique_ptr<Connection> connection;
    return connection;
}
} // namespace

Connection* Connection::shared()
{
    auto& connection = current();
    if (connection && xcb_connection_has_error(connection->m_connection))
        connection.reset();
    if (!connection)
        connection.reset(open());
    return connection.get();
}

std::unique_ptr<Connection> Connection::openOwn()
{
    return std::unique_ptr<Connection>(open());
}

std::unique_ptr<Connection> Connection::openXWayland()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return nullptr;
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(connection, screen));
}

Connection* Connection::open()
{
    if (isWaylandSession())
        return nullptr;
    return openXWayland().release();
}

Connection::Connection(xcb_connection_t* connection, int screen) : m_connection(connection), m_screenNumber(screen)
{
    const xcb_setup_t* setup = xcb_get_setup(connection);
    m_resourceMask = setup->resource_id_mask;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen && it.rem; ++i)
        xcb_screen_next(&it);
    if (it.rem)
        m_root = it.data->root;
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
    m_hasXTest = xtest && xtest->present;
}

Connection::~Connection()
{
    xcb_disconnect(m_connection);
}

quint32 Connection::atom(const char* name)
{
    const auto found = m_atoms.find(name);
    if (found != m_atoms.end())
        return found->second;
    xcb_intern_atom_cookie_t cookie = xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(m_connection, cookie, nullptr);
    if (!reply)
        return 0;
    const quint32 value = reply->atom;
    free(reply);
    m_atoms.emplace(name, value);
    return value;
}

std::optional<QByteArray> Connection::property(quint32 window, quint32 property, int* format, int maxBytes)
{
    if (!window || !property)
        return std::nullopt;
    xcb_get_property_cookie_t cookie = xcb_get_property(m_connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                        static_cast<uint32_t>((maxBytes + 3) / 4));
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(m_connection, cookie, &error);
    if (error) {
        free(error);
        free(reply);
        return std::nullopt;
    }
    if (!reply)
        return std::nullopt;
    if (reply->type == XCB_NONE) {
        free(reply);
        return std::nullopt;
    }
    const int length = xcb_get_property_value_length(reply);
    QByteArray value(static_cast<const char*>(xcb_get_property_value(reply)), length);
    if (format)
        *format = reply->format;
    free(reply);
    return value;
}

std::optional<qint64> Connection::processOf(quint32 resource)
{
    // A client part of 0 names the server itself; in this request it would
    // mean every client.
    if (!clientOf(resource))
        return std::nullopt;
    if (!m_tellsProcesses) {
        // A request of an extension the server lacks would end the connection.
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(m_connection, &xcb_res_id);
        bool tells = false;
        if (extension && extension->present) {
            xcb_res_query_version_reply_t* version = xcb_res_query_version_reply(
                m_connection, xcb_res_query_version(m_connection, 1, 2), nullptr);
            tells = version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
            free(version);
        }
        m_tellsProcesses = tells;
    }
    if (!*m_tellsProcesses)
        return std::nullopt;
    const xcb_res_client_id_spec_t spec { resource, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID };
    xcb_generic_error_t* error = nullptr;
    xcb_res_query_client_ids_reply_t* reply = xcb_res_query_client_ids_reply(
        m_connection, xcb_res_query_client_ids(m_connection, 1, &spec), &error);
    free(error);
    if (!reply)
        return std::nullopt;
    std::optional<qint64> process;
    for (xcb_res_client_id_value_iterator_t it = xcb_res_query_client_ids_ids_iterator(reply); it.rem;
         xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)
            && xcb_res_client_id_value_value_length(it.data) >= 1) {
            const auto pid = qint32(*xcb_res_client_id_value_value(it.data));
            if (pid > 0)
                process = qint64(pid);
        }
    }
    free(reply);
    return process;
}

bool Connection::sync()
{
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
    const bool ok = reply != nullptr;
    free(reply);
    return ok;
}

} // namespace parlen::x11
