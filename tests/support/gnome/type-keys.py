#!/usr/bin/python3
# Presses keys on mutter's seat as a person at the keyboard does, through a
# remote-desktop session of mutter's own: each argument is a chord of key
# symbols in hex joined by "+" ("0x78", "0xffe1+0xff63"), pressed together and
# let go in the reverse order. Prints "ok" once mutter has taken every key.
import sys

import dbus

bus = dbus.SessionBus()
remote = dbus.Interface(bus.get_object("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop"),
                        "org.gnome.Mutter.RemoteDesktop")
path = remote.CreateSession()
session = dbus.Interface(bus.get_object("org.gnome.Mutter.RemoteDesktop", path), "org.gnome.Mutter.RemoteDesktop.Session")
session.Start()


def key(keysym, down):
    session.NotifyKeyboardKeysym(dbus.UInt32(keysym), dbus.Boolean(down))


# A new session's first key is lost: a Shift tap first.
key(0xffe1, True)
key(0xffe1, False)
for chord in sys.argv[1:]:
    keys = [int(k, 16) for k in chord.split("+")]
    for k in keys:
        key(k, True)
    for k in reversed(keys):
        key(k, False)
session.Stop()
print("ok", flush=True)
