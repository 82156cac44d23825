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
# With --stop-after-asking the field is a text view (GtkTextView) pasting as
# GTK does by itself: once its request for the text has gone out the window
# prints "asked" and stops itself (SIGSTOP), as a window busy right after its
# request does, before it could read anything; it goes on when continued
# (SIGCONT), and prints "pasted <its text>" once the paste is in.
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
stop_after_asking = "--stop-after-asking" in sys.argv[1:]
field = Gtk.TextView() if stop_after_asking else Gtk.Entry()
window.add(field)
window.connect("destroy", Gtk.main_quit)


def field_text():
    if stop_after_asking:
        buffer = field.get_buffer()
        return buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
    return field.get_text()


def pipes():
    """The pipes this process has open, by descriptor."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd).startswith("pipe:"):
                found.add(fd)
        except OSError:
            pass
    return found


def stop_once_asked(widget):
    # GTK asks for the text in a later turn of its main loop (first for its
    # own format, which the clipboard does not offer), through a pipe it
    # opens then. Looked for at the priority of GTK's own reads, ahead of the
    # pipe's read, which is set up after this.
    before = pipes()

    def look():
        if not pipes() - before:
            return True
        widget.get_display().flush()
        say("asked")
        os.kill(os.getpid(), signal.SIGSTOP)
        return False

    GLib.idle_add(look, priority=GLib.PRIORITY_DEFAULT)


def pasting(widget):
    widget.stop_emission_by_name("paste-clipboard")
    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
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


if stop_after_asking:
    field.connect_after("paste-clipboard", stop_once_asked)
    field.get_buffer().connect("paste-done", lambda buffer, clipboard: say("pasted " + encoded(field_text())))
else:
    field.connect("paste-clipboard", pasting)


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
            say("text " + encoded(field_text()))


announced = False


def activated(*args):
    global announced
    if window.is_active() and not announced:
        announced = True
        field.grab_focus()
        say("ready 0 %d" % os.getpid())


window.connect("notify::is-active", activated)
GLib.io_add_watch(0, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, command)
# A window left behind by a test that went wrong ends by itself.
GLib.timeout_add_seconds(600, Gtk.main_quit)
window.show_all()
Gtk.main()
