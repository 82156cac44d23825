#pragma once
// GLib (under the keyring client, GIO's network monitor and the desktop's
// D-Bus services) registers a type the first time somebody asks for it. A
// class being initialised on one thread holds a lock that a type registration
// on another thread needs, while itself waiting for that registration: two
// threads that meet there wait for each other for ever. The program's start
// met there (the keyring's worker building a D-Bus proxy while this thread
// started the network monitor).

namespace parlen {

// Registers and initialises GLib's shared D-Bus and task classes on the calling
// thread. Call it first thing in main, before any thread is started.
void prepareGLibForThreads();

} // namespace parlen
