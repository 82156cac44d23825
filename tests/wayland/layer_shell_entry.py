#!/usr/bin/env python3
# A launcher as wofi, bemenu, rofi-wayland and fuzzel are: a text field on a
# surface of the compositor's top layer (wlr-layer-shell, through
# gtk-layer-shell) that takes the keyboard as it opens, over whatever window
# was in front. For the tests (tests/support/ChildWindow.h speaks to it
# through its standard input and output, one line each way):
#   printed once the field has the keyboard: "ready 0 <pid>"
#   "text"  -> "text <the field's text, percent-encoded; '-' when empty>"
# It ends when its standard input closes.
import os
import sys
import urllib.parse

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GtkLayerShell", "0.1")
from gi.repository import GLib, Gtk, GtkLayerShell  # noqa: E402

pending = b""


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def encoded(text):
    return urllib.parse.quote(text, safe="") if text else "-"


window = Gtk.Window(title="Launcher")
GtkLayerShell.init_for_window(window)
GtkLayerShell.set_layer(window, GtkLayerShell.Layer.TOP)
GtkLayerShell.set_keyboard_mode(window, GtkLayerShell.KeyboardMode.EXCLUSIVE)
GtkLayerShell.set_anchor(window, GtkLayerShell.Edge.TOP, True)
window.set_default_size(400, 40)
field = Gtk.Entry()
window.add(field)


def command(fd, condition):
    global pending
    chunk = os.read(0, 4096)
    if not chunk:
        Gtk.main_quit()
        return False
    pending += chunk
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        if line.decode().strip() == "text":
            say("text " + encoded(field.get_text()))
    return True


announced = False


def focused(*args):
    global announced
    if field.has_focus() and window.is_active() and not announced:
        announced = True
        say("ready 0 %d" % os.getpid())


window.connect("notify::is-active", focused)
field.connect("notify::has-focus", focused)
GLib.io_add_watch(0, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, command)
# One left behind by a test that went wrong ends by itself.
GLib.timeout_add_seconds(600, Gtk.main_quit)
window.show_all()
Gtk.main()
