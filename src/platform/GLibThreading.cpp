// GLib's headers name struct members "signals", which Qt defines as a macro:
// nothing from Qt is included here.
#include <gio/gio.h>

#include "platform/GLibThreading.h"

#include <initializer_list>

namespace parlen {

void prepareGLibForThreads()
{
    // The interfaces first, then the classes the keyring client (libsecret),
    // GIO's network monitor and the portal and accessibility clients share,
    // initialised (a static class stays initialised once referenced).
    for (GType type : { G_TYPE_INITABLE, G_TYPE_ASYNC_INITABLE, G_TYPE_DBUS_INTERFACE, G_TYPE_NETWORK_MONITOR })
        g_type_ensure(type);
    for (GType type : { G_TYPE_DBUS_CONNECTION, G_TYPE_DBUS_PROXY, G_TYPE_DBUS_MESSAGE, G_TYPE_TASK, G_TYPE_CANCELLABLE })
        g_type_class_unref(g_type_class_ref(type));
}

} // namespace parlen
