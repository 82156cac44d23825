#!/usr/bin/env python3
"""A stand-in for KWin's scripting interface on a private session bus, for tests (run by with-fake-portal.sh).

Owns org.kde.KWin with /Scripting (loadScript, unloadScript, start). It cannot run the script, so it
reads where the script reports to (the callDBus destination and path) and, when a test calls its
control method Activate, makes that call as the script would, from KWin's own connection.
"""
import re, sys, dbus, dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
CTL = "org.parlen.test.FakeKWin"

class Scripting(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/Scripting")
        self.bus, self.scripts, self.running = bus, {}, set()

    @dbus.service.method("org.kde.kwin.Scripting", in_signature="ss", out_signature="i")
    def loadScript(self, path, name):
        if name in self.scripts:
            return -1
        with open(path) as f:
            self.scripts[str(name)] = f.read()
        return len(self.scripts)

    @dbus.service.method("org.kde.kwin.Scripting", in_signature="s", out_signature="b")
    def unloadScript(self, name):
        self.running.discard(str(name))
        return self.scripts.pop(str(name), None) is not None

    @dbus.service.method("org.kde.kwin.Scripting")
    def start(self):
        self.running.update(self.scripts)

    @dbus.service.method(CTL, in_signature="sssis", out_signature="i")
    def Activate(self, resource_name, resource_class, caption, pid, internal_id):
        sent = 0
        for name in self.running:
            m = re.search(r'callDBus\("([^"]+)", "([^"]+)", "([^"]+)", "([^"]+)"', self.scripts[name])
            if not m:
                continue
            dest, path, iface, member = m.groups()
            obj = self.bus.get_object(dest, path, introspect=False)
            # no waiting for the reply: the caller of Activate may be the receiver itself
            obj.get_dbus_method(member, iface)(resource_name, resource_class, caption, dbus.Int32(pid), internal_id,
                                               signature="sssis", ignore_reply=True)
            sent += 1
        return sent

    @dbus.service.method(CTL, out_signature="as")
    def Loaded(self): return sorted(self.scripts)

bus = dbus.SessionBus()
name = dbus.service.BusName("org.kde.KWin", bus)
scripting = Scripting(bus)
loop = GLib.MainLoop()
GLib.timeout_add_seconds(int(sys.argv[sys.argv.index("--seconds") + 1]) if "--seconds" in sys.argv else 300, loop.quit)
print("fake kwin ready", flush=True)
loop.run()
