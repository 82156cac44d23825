#!/usr/bin/env bash
# Runs the program given as the first argument (with the rest as its
# arguments) on a private X server: Xvfb on a free display number, the openbox
# window manager (EWMH: active window, focus), and a private D-Bus session
# with the accessibility bus, which starts none of the machine's desktop
# daemons (private-session-bus.sh). Qt programs in it use the X server
# (QT_QPA_PLATFORM=xcb). Everything started here is stopped at the end.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/scratch-cleanup.sh"
source "$(dirname "${BASH_SOURCE[0]}")/private-session-bus.sh"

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
    remove_scratch "$scratch"
}
trap cleanup EXIT
trap "exit 143" TERM INT HUP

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

# A display number picked at random, so parallel runs do not reuse the number
# of a server that is just shutting down (its exit removes the socket file of
# whoever took the number over). Taken numbers make Xvfb exit; then the next
# one is tried.
# Ready when the lock of the display names our server and it answers.
x_ready() {
    [[ $(tr -dc '0-9' 2>/dev/null <"/tmp/.X$1-lock") == "$xvfb_pid" ]] &&
        xprop -display ":$1" -root -len 0 _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1
}
for attempt in $(seq 1 20); do
    number=$((200 + RANDOM % 3000))
    [[ -e /tmp/.X$number-lock || -e /tmp/.X11-unix/X$number ]] && continue
    Xvfb ":$number" -nolisten tcp -screen 0 1280x800x24 >"$scratch/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for ((i = 0; i < 300; i++)); do
        kill -0 "$xvfb_pid" 2>/dev/null || break
        if x_ready "$number"; then
            export DISPLAY=":$number"
            break 2
        fi
        sleep 0.1
    done
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
done
if [[ -z $xvfb_pid ]]; then
    echo "$0: Xvfb did not start" >&2
    cat "$scratch/xvfb.log" >&2 || true
    exit 1
fi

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
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
# A connection can fail now and then on a loaded machine: openbox gets three tries.
for attempt in 1 2 3; do
    openbox --sm-disable --config-file "$scratch/openbox.xml" >"$scratch/openbox.log" 2>&1 &
    openbox_pid=$!
    for ((i = 0; i < 300; i++)); do
        kill -0 "$openbox_pid" 2>/dev/null || break
        wm_ready && break 2
        sleep 0.1
    done
    kill "$openbox_pid" 2>/dev/null || true
    wait "$openbox_pid" 2>/dev/null || true
    openbox_pid=""
done
if [[ -z $openbox_pid ]]; then
    echo "$0: openbox did not start" >&2
    cat "$scratch/openbox.log" >&2 || true
    exit 1
fi

# The private session bus ends with the program; the accessibility bus
# launcher is stopped before that. The bus can start the accessibility bus,
# the settings store that keeps whether it is switched on, and
# gnome-terminal's server, as a desktop session does.
write_session_bus_config "$scratch" org.a11y.Bus ca.desrt.dconf org.gnome.Terminal
PARLEN_X11_SCRATCH="$scratch" dbus-run-session --config-file="$scratch/session.conf" -- bash -c '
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
        # The launcher also announces the bus on the root window; let it
        # finish with the X server before the program connects.
        for ((i = 0; i < 50; i++)); do
            xprop -root AT_SPI_BUS 2>/dev/null | grep -q "unix:" && break
            sleep 0.1
        done
    fi
    "$@"
    status=$?
    # What was started for the program and outlived it (a server the session
    # bus started, which does not always end with the bus) ends here: it would keep the test'"'"'s output open. They carry this
    # run'"'"'s scratch folder in their environment; the bus itself ends with
    # dbus-run-session.
    marker="PARLEN_X11_SCRATCH=$PARLEN_X11_SCRATCH"
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        [[ $pid == "$$" || $pid == "$PPID" || $pid == "$launcher_pid" ]] && continue
        comm=""
        read -r comm 2>/dev/null <"$dir/comm" || continue
        [[ $comm == dbus-daemon ]] && continue
        mapfile -t -d "" environment 2>/dev/null <"$dir/environ" || continue
        for entry in "${environment[@]}"; do
            if [[ $entry == "$marker" ]]; then
                kill "$pid" 2>/dev/null
                break
            fi
        done
    done
    if [[ -n $launcher_pid ]]; then
        kill "$launcher_pid" 2>/dev/null
        wait "$launcher_pid" 2>/dev/null
    fi
    exit $status
' parlen-x11 "$@" 2> >(grep --line-buffered -v -e "Failed to set fd limit" -e "^dbus-daemon\[" >&2)
