// One thread initialises a class that needs GIO's D-Bus connection type while
// another thread registers that type: the first holds GLib's class lock and
// waits for the registration, the registration waits for the class lock. A
// keyring lookup on a worker (libsecret builds a D-Bus proxy) and the network
// monitor started on the main thread met that way. Ends with 0 when both
// threads are done; the test sets the time limit.
//   parlen_glib_type_race [--prepared]   --prepared: as the program's main does first
#include <gio/gio.h>

#include "platform/GLibThreading.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

std::atomic<bool> inClassInit { false };

struct SlowClass {
    GObjectClass parent;
};
struct Slow {
    GObject parent;
};

GType slowType();

void slowClassInit(gpointer, gpointer)
{
    inClassInit = true;
    // Long enough for the other thread to be inside the type's registration.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_type_ensure(G_TYPE_DBUS_CONNECTION);
}

GType slowType()
{
    static const GType type = [] {
        GTypeInfo info {};
        info.class_size = sizeof(SlowClass);
        info.class_init = slowClassInit;
        info.instance_size = sizeof(Slow);
        return g_type_register_static(G_TYPE_OBJECT, "ParlenSlowClass", &info, GTypeFlags(0));
    }();
    return type;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--prepared") == 0)
        parlen::prepareGLibForThreads();
    std::thread classUser([] { g_type_class_unref(g_type_class_ref(slowType())); });
    while (!inClassInit)
        std::this_thread::yield();
    std::thread registrar([] { g_type_ensure(G_TYPE_DBUS_CONNECTION); });
    classUser.join();
    registrar.join();
    return 0;
}
