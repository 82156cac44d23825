#!/usr/bin/python3
# The person at the machine, for the desktop's remote-desktop question: GNOME
# 43 asks at every start of a RemoteDesktop portal session, in a dialog of
# xdg-desktop-portal-gnome. Whenever that dialog shows, its "Allow remote
# interaction" switch is turned on and "Share" pressed, over the accessibility
# bus (the dialog is a GTK 4 window, which reports itself there whether or
# not the desktop's accessibility support is on). Prints "ready", then a line
# for every dialog answered.
import signal
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib

ALLOW = "Allow remote interaction"


def is_share(name):
    return name.split()[-1] == "Share"


def controls(node, found, depth=0):
    if node is None or depth > 40:
        return
    try:
        role, name = node.get_role_name(), node.get_name() or ""
    except GLib.Error:
        return
    if role in ("push button", "button", "check box", "toggle button", "switch") and name:
        found.append((name, role, node))
    for i in range(node.get_child_count()):
        controls(node.get_child_at_index(i), found, depth + 1)


def portal_applications():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and "portal" in (app.get_name() or "").lower():
                yield app
        except GLib.Error:
            continue


def press(node):
    action = node.get_action_iface()
    if action is not None and action.get_n_actions() > 0:
        action.do_action(0)


# The dialogs whose switch was turned on (a slow dialog may not show it on
# yet at the next look: pressed again, it would be off), and those answered
# (a slow one may still show after it).
switched = set()
answered = set()


def look():
    for app in portal_applications():
        found = []
        controls(app, found)
        share = next((node for name, role, node in found if is_share(name)), None)
        if share is None:
            continue
        dialog = (app.get_process_id(), share.path)
        if dialog in answered:
            continue
        allow = next((node for name, role, node in found if name == ALLOW), None)
        if allow is not None and dialog not in switched:
            if not allow.get_state_set().contains(Atspi.StateType.CHECKED):
                press(allow)
            switched.add(dialog)
        # "Share" is offered once the switch is on.
        if allow is not None and not allow.get_state_set().contains(Atspi.StateType.CHECKED):
            continue
        if share.get_state_set().contains(Atspi.StateType.SENSITIVE):
            press(share)
            answered.add(dialog)
            print("answered", flush=True)
    return True


Atspi.init()
print("ready", flush=True)
loop = GLib.MainLoop()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
# A person looks at the screen now and then.
GLib.timeout_add(200, lambda: bool(look()) or True)
loop.run()
sys.exit(0)
