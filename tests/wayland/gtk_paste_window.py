#!/usr/bin/env python3
# A GTK 3 text field in a native Wayland window, for the paste tests
# (tests/support/ChildWindow.h speaks to it through its standard input and
# output, one line each way):
#   printed once the window has the keyboard focus: "ready 0 <pid>"
#   "text"  -> "text <the field's text, percent-encoded; '-' when empty>"
# A paste asks the clipboard for two types one after the other, as GTK
# windows do: first plain text ("text/plain"), then the text as GTK takes it.
# Between the two the window stops, as a busy one does: it prints "asked" and
# goes on only on the line "go" (answered "ok"). Once the paste is in, it
# prints "pasted <what it got, percent-encoded; '-' when nothing>".
#
# With --stop-after-asking the paste is GTK's own single asynchronous request,
# as a text view's: once the request has gone out the window prints "asked"
# and stops itself (SIGSTOP), as a window busy right after its request does,
# before it could read anything; it goes on when continued (SIGCONT), and
# prints "pasted ..." once the request is answered.
import os
import signal
import sys
import urllib.parse

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

pending = b""


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def next_line(block):
    """The next line of standard input; None when none is there (or at its end)."""
    global pending
    while b"\n" not in pending:
        if not block:
            return None
        chunk = os.read(0, 4096)
        if not chunk:
            return None
        pending += chunk
    line, pending = pending.split(b"\n", 1)
    return line.decode().strip()


def encoded(text):
    return urllib.parse.quote(text, safe="") if text else "-"


window = Gtk.Window(title="GTK paste window")
window.set_default_size(500, 200)
entry = Gtk.Entry()
window.add(entry)
window.connect("destroy", Gtk.main_quit)


stop_after_asking = "--stop-after-asking" in sys.argv[1:]


def received(clipboard, text, widget):
    if text:
        widget.insert_text(text, widget.get_position())
    say("pasted " + encoded(text))


def pasting(widget):
    widget.stop_emission_by_name("paste-clipboard")
    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
    if stop_after_asking:
        clipboard.request_text(received, widget)
        # The request is on its way to the compositor before the stop.
        widget.get_display().flush()
        say("asked")
        os.kill(os.getpid(), signal.SIGSTOP)
        return
    clipboard.wait_for_contents(Gdk.Atom.intern("text/plain", False))
    say("asked")
    while True:
        line = next_line(True)
        if line is None:
            Gtk.main_quit()
            return
        if line == "go":
            say("ok")
            break
    # What came in meanwhile (a new clipboard, say) is handled first, as the
    # main loop of a window that was busy does.
    while Gtk.events_pending():
        Gtk.main_iteration_do(False)
    text = clipboard.wait_for_text()
    if text:
        widget.insert_text(text, widget.get_position())
    say("pasted " + encoded(text))


entry.connect("paste-clipboard", pasting)


def command(fd, condition):
    global pending
    chunk = os.read(0, 4096)
    if not chunk:
        Gtk.main_quit()
        return False
    pending += chunk
    while True:
        line = next_line(False)
        if line is None:
            return True
        if line == "text":
            say("text " + encoded(entry.get_text()))


announced = False


def activated(*args):
    global announced
    if window.is_active() and not announced:
        announced = True
        entry.grab_focus()
        say("ready 0 %d" % os.getpid())


window.connect("notify::is-active", activated)
GLib.io_add_watch(0, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, command)
# A window left behind by a test that went wrong ends by itself.
GLib.timeout_add_seconds(600, Gtk.main_quit)
window.show_all()
Gtk.main()
