#!/usr/bin/env python3
"""A keyboard for tests in a desktop that offers no virtual keyboard to
ordinary programs (KDE Plasma): keys go through the desktop's RemoteDesktop
portal. Prints "ready" once the session runs (or "refused <step> <code>" and
exits 1), then reads commands on standard input, one per line, and answers
"ok" for each:
    press <keysym name>     release <keysym name>
Key names are X keysym names (Control_L, Alt_L, d)."""
import ctypes
import random
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = bus.get_object("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop")
remote = dbus.Interface(portal, "org.freedesktop.portal.RemoteDesktop")
sender = bus.get_unique_name()[1:].replace(".", "_")
xkb = ctypes.CDLL("libxkbcommon.so.0")
xkb.xkb_keysym_from_name.argtypes = [ctypes.c_char_p, ctypes.c_int]
xkb.xkb_keysym_from_name.restype = ctypes.c_uint32


def request(method, *args, options=None, seconds=30):
    """A portal call answered through its Request object: (response, results)."""
    token = "k%d" % random.randint(0, 1 << 30)
    options = dict(options or {})
    options["handle_token"] = token
    path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender, token)
    loop = GLib.MainLoop()
    answer = {}

    def on_response(code, results):
        answer["value"] = (int(code), results)
        loop.quit()

    match = bus.add_signal_receiver(on_response, "Response", "org.freedesktop.portal.Request", path=path)
    getattr(remote, method)(*args, options)
    GLib.timeout_add(seconds * 1000, loop.quit)
    loop.run()
    match.remove()
    return answer.get("value", (-1, {}))


def main():
    code, results = request("CreateSession", options={"session_handle_token": "keys%d" % random.randint(0, 1 << 30)})
    if code != 0:
        print("refused CreateSession %d" % code, flush=True)
        return 1
    session = dbus.ObjectPath(results["session_handle"])
    code, _ = request("SelectDevices", session, options={"types": dbus.UInt32(1)})
    if code != 0:
        print("refused SelectDevices %d" % code, flush=True)
        return 1
    code, _ = request("Start", session, "", seconds=60)
    if code != 0:
        print("refused Start %d" % code, flush=True)
        return 1
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if len(words) != 2 or words[0] not in ("press", "release"):
            print("error unknown command", flush=True)
            continue
        keysym = xkb.xkb_keysym_from_name(words[1].encode(), 0)
        if keysym == 0:
            print("error unknown key", flush=True)
            continue
        state = 1 if words[0] == "press" else 0
        remote.NotifyKeyboardKeysym(session, {}, dbus.Int32(keysym), dbus.UInt32(state))
        print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
