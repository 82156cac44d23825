#!/usr/bin/python3
# A GTK 3 text view in an X11 window, for the X11 paste tests (spoken to
# through tests/support/ChildWindow.h: commands on standard input, one answer
# line each):
#   printed once the window is on screen: "ready <window id> <pid>"
#   "text"     -> "text <the view's text, percent-encoded; '-' when empty>"
#   "pictures" -> "pictures <pictures pasted, as WxH#rrggbb, comma-separated; '-' when none>"
#   "pastes"   -> "pastes <what each paste saw, comma-separated; '-' when none>"
#
# A paste (Ctrl+V) goes as in a GTK program that takes pictures: it looks at
# the clipboard's list of formats through GTK, which keeps the list of the
# owner it last saw until another owner is announced, and pastes a picture
# when there is one; otherwise the text view pastes as GTK does by itself,
# first asking for its own format (GTK_TEXT_BUFFER_CONTENTS), then for the text.
#
# With --stop-after-own-format the first paste of text stops the window
# (SIGSTOP) right after its request for its own format has gone out, as a
# window busy at the paste does; it prints "asked" first. It goes on when
# continued (SIGCONT).
import os
import signal
import sys
import urllib.parse

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401

pending = b""
pictures = []
pastes = []
stop_after_own_format = "--stop-after-own-format" in sys.argv[1:]


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def encoded(text):
    return urllib.parse.quote(text, safe="") if text else "-"


window = Gtk.Window(title="GTK X11 paste window")
window.set_default_size(500, 200)
view = Gtk.TextView()
window.add(view)
window.connect("destroy", Gtk.main_quit)
clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)


def view_text():
    buffer = view.get_buffer()
    return buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)


def pasting(widget):
    found, targets = clipboard.wait_for_targets()
    with_image = found and Gtk.targets_include_image(targets, False)
    pastes.append("picture offered" if with_image else "text offered" if found else "no formats")
    if with_image:
        widget.stop_emission_by_name("paste-clipboard")
        image = None
        for name in ("image/png", "image/bmp", "image/jpeg"):
            data = clipboard.wait_for_contents(Gdk.Atom.intern(name, False))
            length = data.get_length() if data is not None else -1
            image = data.get_pixbuf() if length > 0 else None
            pastes.append("%s: %d bytes%s" % (name, length, "" if image is not None else ", no picture"))
            if image is not None:
                break
        if image is not None:
            red, green, blue = image.get_pixels()[0:3]
            pictures.append("%dx%d#%02x%02x%02x" % (image.get_width(), image.get_height(), red, green, blue))


def pasted_text(widget):
    # Runs after GTK's own handler, which has sent its first request.
    global stop_after_own_format
    if not stop_after_own_format:
        return
    stop_after_own_format = False
    widget.get_display().flush()
    say("asked")
    os.kill(os.getpid(), signal.SIGSTOP)


view.connect("paste-clipboard", pasting)
view.connect_after("paste-clipboard", pasted_text)


def command(fd, condition):
    global pending
    chunk = os.read(0, 4096)
    if not chunk:
        Gtk.main_quit()
        return False
    pending += chunk
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        line = line.decode().strip()
        if line == "text":
            say("text " + encoded(view_text()))
        elif line == "pictures":
            say("pictures " + encoded(",".join(pictures)))
        elif line == "pastes":
            say("pastes " + encoded(",".join(pastes)))
        else:
            say("error unknown command")
    return True


def mapped(*args):
    say("ready %d %d" % (window.get_window().get_xid(), os.getpid()))
    return False


window.connect("map-event", mapped)
GLib.io_add_watch(0, GLib.IO_IN | GLib.IO_HUP, command)
window.show_all()
view.grab_focus()
Gtk.main()
