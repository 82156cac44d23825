#!/usr/bin/env bash
# Runs the program given as the first argument (with the rest as its
# arguments) on a private X server: Xvfb on a free display number, the openbox
# window manager (EWMH: active window, focus), and a private D-Bus session
# with the accessibility bus. Qt programs in it use the X server
# (QT_QPA_PLATFORM=xcb). Everything started here is stopped at the end.
set -euo pipefail

if [[ $# -lt 1 ]]; then
    echo "usage: $0 <program> [arguments...]" >&2
    exit 2
fi
for tool in Xvfb openbox xprop dbus-run-session dbus-send; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$0: $tool is not installed" >&2
        exit 1
    fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/parlen-x11-XXXXXX")
mkdir -m 700 "$scratch/home" "$scratch/runtime"
xvfb_pid=""
openbox_pid=""
cleanup() {
    for pid in $openbox_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $openbox_pid $xvfb_pid; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$scratch"
}
trap cleanup EXIT

# Waits until the command given after the time-out (in tenths of a second) succeeds.
wait_for() {
    local tenths=$1
    shift
    for ((i = 0; i < tenths; i++)); do
        if "$@" >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# Xvfb chooses a free display number and writes it once it accepts clients.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
display_written() { [[ -s "$scratch/display" ]] && grep -q . "$scratch/display"; }
if ! wait_for 300 display_written; then
    echo "$0: Xvfb did not start" >&2
    cat "$scratch/xvfb.log" >&2 || true
    exit 1
fi
export DISPLAY=":$(head -n1 "$scratch/display" | tr -dc '0-9')"

export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_SESSION_TYPE=x11 QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY AT_SPI_BUS_ADDRESS

# Windows get the focus only when asked for it (as a pager would), so a
# window that appears late cannot take it in the middle of a test.
cat >"$scratch/openbox.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus>
    <focusNew>no</focusNew>
    <followMouse>no</followMouse>
  </focus>
</openbox_config>
XML
openbox --sm-disable --config-file "$scratch/openbox.xml" >"$scratch/openbox.log" 2>&1 &
openbox_pid=$!
wm_ready() {
    kill -0 "$openbox_pid" && xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"
}
if ! wait_for 300 wm_ready; then
    echo "$0: openbox did not start" >&2
    cat "$scratch/openbox.log" >&2 || true
    exit 1
fi

# The private session bus ends with the program; the accessibility bus
# launcher is stopped before that.
PARLEN_X11_SCRATCH="$scratch" dbus-run-session -- bash -c '
    set -uo pipefail
    launcher=""
    for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
        [[ -x $candidate ]] && launcher=$candidate && break
    done
    launcher_pid=""
    if [[ -n $launcher ]]; then
        "$launcher" --launch-immediately >"$PARLEN_X11_SCRATCH/at-spi.log" 2>&1 &
        launcher_pid=$!
        for ((i = 0; i < 300; i++)); do
            # Asks without starting a second launcher through bus activation.
            dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q "boolean true" && break
            sleep 0.1
        done
    fi
    "$@"
    status=$?
    if [[ -n $launcher_pid ]]; then
        kill "$launcher_pid" 2>/dev/null
        wait "$launcher_pid" 2>/dev/null
    fi
    exit $status
' parlen-x11 "$@" 2> >(grep --line-buffered -v -e "Failed to set fd limit" -e "^dbus-daemon\[" >&2)
