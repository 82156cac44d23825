#!/usr/bin/env bash
# The session bus of every wrapper in tests/support starts none of the
# services the machine's desktops installed: a name a test owns (here the
# notification server's, which test_e2e and test_messages own) cannot be
# taken by a desktop's daemon that a call to the name, made before the test
# took it, had the bus start. The machine's service folder is stood in for by
# one of this test's own, first in XDG_DATA_DIRS, whose
# org.freedesktop.Notifications service notes that it ran and takes the name.
# Inside each wrapper a call to the name must find no one, and then the test's
# own server must get the name. Nothing on this machine changes.
#   test-buses-keep-the-tests-names.sh SOURCE_DIR [WRAPPER...]
set -euo pipefail
src=$(cd "${1:?the source folder}" && pwd)
shift
wrappers=("$@")
if [[ ${#wrappers[@]} -eq 0 ]]; then
    wrappers=(with-session-bus.sh with-keyring.sh with-xvfb.sh with-desktop.sh with-xvfb-keyring.sh with-sway.sh
              with-kwin.sh with-mutter.sh with-fake-portal.sh)
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/parlen-bus-names.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Readable by the unprivileged user the Wayland wrappers run as under root;
# the daemon's note goes in a folder anyone may write to.
chmod 755 "$work"
mkdir -p "$work/share/dbus-1/services" "$work/ran"
chmod 1777 "$work/ran"
cat >"$work/desktop-daemon.py" <<'EOF'
# A desktop's notification daemon: notes that it ran, takes the name, and
# serves until its bus ends.
import os, sys, dbus, dbus.mainloop.glib
from gi.repository import GLib
open(os.path.join(sys.argv[1], "%d" % os.getpid()), "w").close()
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
bus.request_name("org.freedesktop.Notifications", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
GLib.MainLoop().run()
EOF
cat >"$work/share/dbus-1/services/org.freedesktop.Notifications.service" <<EOF
[D-BUS Service]
Name=org.freedesktop.Notifications
Exec=/usr/bin/python3 $work/desktop-daemon.py $work/ran
EOF
cat >"$work/probe.py" <<'EOF'
# A notification sent before the test's server is up, then the server taking
# its name: prints what the call got and whether the name is the test's.
import dbus
bus = dbus.SessionBus()
try:
    bus.call_blocking("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                      "org.freedesktop.Notifications", "GetServerInformation", "", [], timeout=120)
    print("call: answered")
except dbus.DBusException as error:
    print("call: " + error.get_dbus_name())
taken = bus.request_name("org.freedesktop.Notifications", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
print("name: " + ("the test's" if taken == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER else "someone else's"))
EOF
chmod 644 "$work"/*.py "$work/share/dbus-1/services"/*

for wrapper in "${wrappers[@]}"; do
    out=$(XDG_DATA_DIRS="$work/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}" \
        "$src/tests/support/$wrapper" /usr/bin/python3 "$work/probe.py" 2>"$work/stderr") ||
        fail "$wrapper did not run the probe:"$'\n'"$out"$'\n'"$(tail -20 "$work/stderr")"
    ran=$(ls "$work/ran")
    [[ -z $ran ]] || fail "$wrapper's session bus started the system's notification daemon (process $ran):"$'\n'"$out"
    grep -qx "call: org.freedesktop.DBus.Error.ServiceUnknown" <<<"$out" ||
        fail "$wrapper's session bus did not say that no one has the name:"$'\n'"$out"
    grep -qx "name: the test's" <<<"$out" || fail "in $wrapper the test did not get the notification server's name:"$'\n'"$out"
done
echo "the session buses of ${wrappers[*]} start none of the system's services"
