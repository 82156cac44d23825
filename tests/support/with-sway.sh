#!/usr/bin/env bash
# Runs the program given as the first argument (with the rest as its
# arguments) in a private headless Wayland session: sway (wlroots) with its
# XWayland, a private D-Bus session with the accessibility bus (which starts
# none of the machine's desktop daemons: private-session-bus.sh), and one
# virtual keyboard that stays on the seat (without it every wtype run adds and
# removes the seat's only keyboard, and clients lose the focus). Exports
# WAYLAND_DISPLAY, SWAYSOCK, DISPLAY (XWayland) and PARLEN_SWAY_BINDS (a file
# the bindings below append to).
# sway refuses to run as root: a root caller runs everything as nobody.
#
# PARLEN_SWAY_EXTRA_CONFIG, when set, is a file of further sway configuration
# lines (bindings a test needs).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/scratch-cleanup.sh"
source "$(dirname "${BASH_SOURCE[0]}")/private-session-bus.sh"

if [[ $# -lt 1 ]]; then
    echo "usage: $0 <program> [arguments...]" >&2
    exit 2
fi
for tool in sway swaymsg wtype wl-copy wl-paste dbus-launch setpriv; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$0: $tool is not installed" >&2
        exit 1
    fi
done
if [[ $(id -u) == 0 ]]; then
    keep=(PATH=/usr/bin:/bin LANG=C.UTF-8)
    for name in PARLEN_SWAY_EXTRA_CONFIG GTEST_FILTER GTEST_SHUFFLE ASAN_OPTIONS XDG_DATA_DIRS; do
        if [[ -n ${!name:-} ]]; then keep+=("$name=${!name}"); fi
    done
    exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all env -i "${keep[@]}" "$0" "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/parlen-sway-XXXXXX")
mkdir -m 700 "$scratch/home" "$scratch/runtime"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK QT_QPA_PLATFORM
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    # sway's XWayland ends with sway and leaves its lock and socket behind.
    for lock in /tmp/.X*-lock; do
        [[ -O $lock ]] || continue
        kill -0 "$(tr -dc '0-9' <"$lock")" 2>/dev/null && continue
        n=${lock#/tmp/.X}; n=${n%-lock}; rm -f "$lock" "/tmp/.X11-unix/X$n"
    done
    remove_scratch "$scratch"
}
trap cleanup EXIT
trap "exit 143" TERM INT HUP
wait_for() { local i; for ((i = 0; i < $1; i++)); do eval "$2" && return 0; sleep 0.1; done; return 1; }

# The bus can start the accessibility bus and the settings store that keeps
# whether it is switched on, as a desktop session does.
start_private_session_bus "$scratch" org.a11y.Bus ca.desrt.dconf
# The accessibility bus, as a desktop session has it (switched off until a
# program switches it on).
for launcher in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
    [[ -x $launcher ]] || continue
    "$launcher" --launch-immediately >"$scratch/at-spi.log" 2>&1 &
    pids=("$!" "${pids[@]}")
    wait_for 100 'dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q "boolean true"' || true
    break
done

export PARLEN_SWAY_BINDS="$scratch/binds.log"
: >"$PARLEN_SWAY_BINDS"
{
    echo "output HEADLESS-1 resolution 1280x800"
    echo "xwayland enable"
    # sway runs its exec lines with XWayland's DISPLAY set.
    echo "exec sh -c 'echo \"\$DISPLAY\" > $scratch/display'"
    if [[ -n ${PARLEN_SWAY_EXTRA_CONFIG:-} && -r ${PARLEN_SWAY_EXTRA_CONFIG} ]]; then cat "$PARLEN_SWAY_EXTRA_CONFIG"; fi
} >"$scratch/sway.conf"
WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway -c "$scratch/sway.conf" >"$scratch/sway.log" 2>&1 &
pids+=($!)
if ! wait_for 100 'ls "$XDG_RUNTIME_DIR"/wayland-? >/dev/null 2>&1 && ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock >/dev/null 2>&1'; then
    echo "$0: sway did not start" >&2
    tail -20 "$scratch/sway.log" >&2
    exit 1
fi
# As a full path: test programs move XDG_RUNTIME_DIR to folders of their own.
WAYLAND_DISPLAY=$(ls "$XDG_RUNTIME_DIR"/wayland-? | head -1)
SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock | head -1)
export WAYLAND_DISPLAY SWAYSOCK
# XWayland's display, as sway tells its own programs.
if wait_for 100 '[[ -s $scratch/display ]]'; then
    DISPLAY=$(cat "$scratch/display")
    [[ -n $DISPLAY ]] && export DISPLAY
fi
wtype -s 86400000 &
pids+=($!)
# The keyboard is on the seat once sway lists it.
if ! wait_for 600 'swaymsg -t get_inputs 2>/dev/null | grep -q "\"type\": \"keyboard\""'; then
    echo "$0: the virtual keyboard did not come onto the seat" >&2
    tail -20 "$scratch/sway.log" >&2
    exit 1
fi

set +e
"$@"
status=$?
set -e
if [[ $status != 0 ]]; then
    echo "--- sway log (tail)" >&2
    tail -20 "$scratch/sway.log" >&2
fi
exit $status
