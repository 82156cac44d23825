#!/usr/bin/python3
# Keeps a keyboard on mutter's headless seat, as a real machine has one: a
# remote-desktop session of mutter's own (no portal, no dialog) that has sent
# a key. Prints "ready" once it has, then holds the session until it is ended.
import signal
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
remote = dbus.Interface(bus.get_object("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop"),
                        "org.gnome.Mutter.RemoteDesktop")
path = remote.CreateSession()
session = dbus.Interface(bus.get_object("org.gnome.Mutter.RemoteDesktop", path), "org.gnome.Mutter.RemoteDesktop.Session")
session.Start()
# The device joins the seat with its first key; that key itself is lost.
for _ in range(2):
    session.NotifyKeyboardKeysym(dbus.UInt32(0xffe1), True)
    session.NotifyKeyboardKeysym(dbus.UInt32(0xffe1), False)
print("ready", flush=True)
loop = GLib.MainLoop()
signal.signal(signal.SIGTERM, lambda *_: loop.quit())
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
loop.run()
try:
    session.Stop()
except dbus.DBusException:
    pass
sys.exit(0)
