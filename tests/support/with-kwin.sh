#!/usr/bin/env bash
# Runs the program given as the first argument (with the rest as its
# arguments) in a private headless KDE Plasma session: KWin (Wayland,
# --virtual) with a private D-Bus session, and xdg-desktop-portal with the KDE
# backend on that bus (RemoteDesktop and GlobalShortcuts), with KWin's
# XWayland as a Plasma session has it. Exports WAYLAND_DISPLAY (as a full
# path), DISPLAY (XWayland) and the variables a Plasma session sets.
# Run as root it runs everything as nobody, as with-sway.sh does.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/scratch-cleanup.sh"
source "$(dirname "${BASH_SOURCE[0]}")/private-session-bus.sh"

if [[ $# -lt 1 ]]; then
    echo "usage: $0 <program> [arguments...]" >&2
    exit 2
fi
for tool in kwin_wayland Xwayland dbus-launch dbus-update-activation-environment dbus-send setpriv; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$0: $tool is not installed" >&2
        exit 1
    fi
done
portal=/usr/libexec/xdg-desktop-portal
backend=$(ls /usr/lib/*/libexec/xdg-desktop-portal-kde /usr/libexec/xdg-desktop-portal-kde 2>/dev/null | head -1 || true)
if [[ ! -x $portal || -z $backend ]]; then
    echo "$0: xdg-desktop-portal and xdg-desktop-portal-kde are not installed" >&2
    exit 1
fi
if [[ $(id -u) == 0 ]]; then
    keep=(PATH=/usr/bin:/bin LANG=C.UTF-8)
    for name in GTEST_FILTER GTEST_SHUFFLE ASAN_OPTIONS XDG_DATA_DIRS; do
        if [[ -n ${!name:-} ]]; then keep+=("$name=${!name}"); fi
    done
    exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all env -i "${keep[@]}" "$0" "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/parlen-kwin-XXXXXX")
mkdir -m 700 "$scratch/home" "$scratch/runtime" "$scratch/bin"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK QT_QPA_PLATFORM
# Keys held longer than a person holds them before they repeat: keys sent
# through the RemoteDesktop portal go one after the other's answer, and on a
# busy machine a paste key's press and release can be a second apart (a
# repeated paste chord pastes again).
mkdir -p "$XDG_CONFIG_HOME"
printf '[Keyboard]\nRepeatDelay=10000\n' >"$XDG_CONFIG_HOME/kcminputrc"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    remove_scratch "$scratch"
}
trap cleanup EXIT
trap "exit 143" TERM INT HUP
wait_for() { local i; for ((i = 0; i < $1; i++)); do eval "$2" && return 0; sleep 0.1; done; return 1; }
has_name() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}

# The bus starts only the portal's own helpers and the accessibility bus, as
# a desktop session has it: not the host's wallet or keyring daemons, which
# would ask for a password nobody types (and keep a program that reads a
# secret waiting for it).
start_private_session_bus "$scratch" org.freedesktop.impl.portal.desktop.kde \
    org.freedesktop.impl.portal.PermissionStore org.freedesktop.portal.Documents org.a11y.Bus

# kwin_wayland carries a file capability (cap_sys_resource) that a container
# may refuse to grant (exec fails with EPERM): a copy without it runs. It
# keeps its name, which KWin looks at.
cp /usr/bin/kwin_wayland "$scratch/bin/kwin_wayland"
# KWin tells XWayland's display only to the programs it starts: it starts one
# that writes it down.
printf '#!/bin/sh\nprintf "%%s\\n" "$DISPLAY" >"%s"\n' "$scratch/display" >"$scratch/bin/report-display"
chmod 755 "$scratch/bin/report-display"
"$scratch/bin/kwin_wayland" --virtual --no-lockscreen --width 1280 --height 800 --socket wayland-parlen \
    --xwayland "$scratch/bin/report-display" \
    >"$scratch/kwin.log" 2>&1 &
pids=("$!" "${pids[@]}")
if ! wait_for 300 '[[ -S $XDG_RUNTIME_DIR/wayland-parlen ]] && has_name org.kde.kglobalaccel && has_name org.kde.KWin'; then
    echo "$0: KWin did not start" >&2
    tail -20 "$scratch/kwin.log" >&2
    exit 1
fi
export WAYLAND_DISPLAY=wayland-parlen
# The portal's KDE backend is a Qt 5 program the bus starts: it needs the
# session's Wayland display and platform in the bus's activation environment.
QT_QPA_PLATFORM=wayland dbus-update-activation-environment WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP \
    XDG_SESSION_TYPE QT_QPA_PLATFORM KDE_FULL_SESSION KDE_SESSION_VERSION
QT_QPA_PLATFORM=wayland "$portal" >"$scratch/portal.log" 2>&1 &
pids=("$!" "${pids[@]}")
if ! wait_for 300 'dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
        org.freedesktop.DBus.Introspectable.Introspect 2>/dev/null | grep -q GlobalShortcuts'; then
    echo "$0: the portal offers no GlobalShortcuts" >&2
    tail -20 "$scratch/portal.log" >&2
    exit 1
fi
# As a full path: test programs move XDG_RUNTIME_DIR to folders of their own.
export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/wayland-parlen"
# KWin starts its programs once XWayland is up, which takes a while on a busy
# machine: a generous wait.
if ! wait_for 1200 '[[ -s $scratch/display ]]'; then
    echo "$0: KWin started no XWayland" >&2
    tail -20 "$scratch/kwin.log" >&2
    exit 1
fi
DISPLAY=$(cat "$scratch/display")
export DISPLAY

set +e
"$@"
status=$?
set -e
if [[ $status != 0 ]]; then
    echo "--- KWin log (tail)" >&2
    tail -20 "$scratch/kwin.log" >&2
    echo "--- portal log (tail)" >&2
    tail -20 "$scratch/portal.log" >&2
fi
exit $status
