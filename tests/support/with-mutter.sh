#!/usr/bin/env bash
# Runs the program given as the first argument (with the rest as its
# arguments) in a private headless GNOME session as Debian 12 has it: mutter
# (Wayland, --headless, with its XWayland) on a private D-Bus session, and
# xdg-desktop-portal with the GNOME and GTK backends on that bus (RemoteDesktop
# version 1, no Clipboard or GlobalShortcuts portal), with the accessibility
# bus there but the desktop's accessibility support switched off (GNOME's
# default). GNOME 43 asks at every RemoteDesktop start: the person at the
# machine (tests/support/gnome/answer-consent.py) allows it whenever it asks.
# A headless seat has a keyboard only while a remote-desktop session holds
# one, as a real machine always has: tests/support/gnome/keep-keyboard.py keeps one.
# Exports WAYLAND_DISPLAY (as a full path), DISPLAY and XAUTHORITY (XWayland)
# and the variables a GNOME session sets. Run as root it runs everything as
# nobody, as with-sway.sh does.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/scratch-cleanup.sh"
source "$here/private-session-bus.sh"

if [[ $# -lt 1 ]]; then
    echo "usage: $0 <program> [arguments...]" >&2
    exit 2
fi
for tool in mutter Xwayland dbus-launch dbus-update-activation-environment dbus-send setpriv python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$0: $tool is not installed" >&2
        exit 1
    fi
done
portal=/usr/libexec/xdg-desktop-portal
if [[ ! -x $portal || ! -x /usr/libexec/xdg-desktop-portal-gnome ]]; then
    echo "$0: xdg-desktop-portal and xdg-desktop-portal-gnome are not installed" >&2
    exit 1
fi
if [[ $(id -u) == 0 ]]; then
    # mutter makes XWayland's socket there, as any user's session does.
    mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
    keep=(PATH=/usr/bin:/bin LANG=C.UTF-8)
    for name in GTEST_FILTER GTEST_SHUFFLE GTEST_REPEAT ASAN_OPTIONS XDG_DATA_DIRS; do
        if [[ -n ${!name:-} ]]; then keep+=("$name=${!name}"); fi
    done
    exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all env -i "${keep[@]}" "$0" "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/parlen-mutter-XXXXXX")
mkdir -m 700 "$scratch/home" "$scratch/runtime" "$scratch/portals"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share" XDG_CACHE_HOME="$scratch/home/.cache"
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome DESKTOP_SESSION=gnome
export GSETTINGS_BACKEND=memory
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK QT_QPA_PLATFORM XAUTHORITY
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    remove_scratch "$scratch"
}
trap cleanup EXIT
trap "exit 143" TERM INT HUP
wait_for() { local i; for ((i = 0; i < $1; i++)); do eval "$2" && return 0; sleep 0.1; done; return 1; }

# The bus starts the portal's own helpers, the accessibility bus and the
# terminal's server, as a desktop session has them: not the host's keyring
# daemons, which would ask for a password nobody types.
start_private_session_bus "$scratch" org.freedesktop.impl.portal.desktop.gnome \
    org.freedesktop.impl.portal.desktop.gtk org.freedesktop.impl.portal.PermissionStore \
    org.freedesktop.portal.Documents org.a11y.Bus org.gnome.Terminal ca.desrt.dconf

mutter --headless --wayland --virtual-monitor 1280x800 --wayland-display wayland-parlen >"$scratch/mutter.log" 2>&1 &
pids=("$!" "${pids[@]}")
if ! wait_for 600 '[[ -S $XDG_RUNTIME_DIR/wayland-parlen ]] && grep -q "Using public X11 display" "$scratch/mutter.log" \
        && dbus-send --session --print-reply --dest=org.gnome.Mutter.RemoteDesktop /org/gnome/Mutter/RemoteDesktop \
            org.freedesktop.DBus.Introspectable.Introspect >/dev/null 2>&1'; then
    echo "$0: mutter did not start" >&2
    tail -20 "$scratch/mutter.log" >&2
    exit 1
fi
DISPLAY=$(grep -o 'Using public X11 display :[0-9]*' "$scratch/mutter.log" | tail -1 | grep -o ':[0-9]*')
XAUTHORITY=$(ls "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* 2>/dev/null | head -1)
export DISPLAY XAUTHORITY WAYLAND_DISPLAY=wayland-parlen

# The GNOME desktop's own portal backends only (portal 1.16 falls back to
# any other desktop's backend left on the machine).
for file in gnome.portal gtk.portal; do
    cp "/usr/share/xdg-desktop-portal/portals/$file" "$scratch/portals/"
done
export XDG_DESKTOP_PORTAL_DIR="$scratch/portals"
dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY XAUTHORITY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
    XDG_SESSION_DESKTOP HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME GSETTINGS_BACKEND XDG_DESKTOP_PORTAL_DIR
"$portal" >"$scratch/portal.log" 2>&1 &
pids=("$!" "${pids[@]}")
if ! wait_for 600 'dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
        org.freedesktop.DBus.Introspectable.Introspect 2>/dev/null | grep -q RemoteDesktop'; then
    echo "$0: the portal offers no RemoteDesktop" >&2
    tail -20 "$scratch/portal.log" >&2
    exit 1
fi

/usr/bin/python3 "$here/gnome/keep-keyboard.py" >"$scratch/keyboard.log" 2>&1 &
pids=("$!" "${pids[@]}")
if ! wait_for 600 'grep -q ready "$scratch/keyboard.log"'; then
    echo "$0: no keyboard on the seat" >&2
    cat "$scratch/keyboard.log" >&2
    exit 1
fi
/usr/bin/python3 "$here/gnome/answer-consent.py" >"$scratch/consent.log" 2>&1 &
pids=("$!" "${pids[@]}")
if ! wait_for 600 'grep -q ready "$scratch/consent.log"'; then
    echo "$0: nobody answers the desktop's questions" >&2
    cat "$scratch/consent.log" >&2
    exit 1
fi
# As a full path: test programs move XDG_RUNTIME_DIR to folders of their own.
export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/wayland-parlen"

set +e
"$@"
status=$?
set -e
if [[ $status != 0 ]]; then
    echo "--- mutter log (tail)" >&2
    tail -20 "$scratch/mutter.log" >&2
    echo "--- portal log (tail)" >&2
    tail -20 "$scratch/portal.log" >&2
    echo "--- consent log (tail)" >&2
    tail -20 "$scratch/consent.log" >&2
fi
exit $status
