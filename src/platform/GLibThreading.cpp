// GLib's headers name struct members "signals", which Qt defines as a macro:
// nothing from Qt is included here.
#include <gio/gio.h>

#include "platform/GLibThreading.h"

#include <initializer_list>

namespace parlen {

void prepareGLibForThreads()
{
    // The interfaces first, then the classes that the keyring client
    // (libsecret) and GIO's network monitor both use to reach a bus,
    // initialised (a static class stays initialised once referenced).
    for (GType type : { G_TYPE_INITABLE, G_TYPE_ASYNC_INITABLE, G_TYPE_DBUS_INTERFACE, G_TYPE_NETWORK_MONITOR })
        g_type_ensure(type);
    for (GType type : { G_TYPE_DBUS_CONNECTION, G_TYPE_DBUS_PROXY, G_TYPE_DBUS_MESSAGE, G_TYPE_TASK, G_TYPE_CANCELLABLE,
                        G_TYPE_SOCKET_CLIENT, G_TYPE_SOCKET, G_TYPE_SOCKET_ADDRESS, G_TYPE_SOCKET_CONNECTION,
                        G_TYPE_CREDENTIALS })
        g_type_class_unref(g_type_class_ref(type));
}

} // namespace parlen
