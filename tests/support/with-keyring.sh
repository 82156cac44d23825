#!/usr/bin/env bash
# Runs the program given as the first argument (with the rest as its
# arguments) inside a private D-Bus session with an unlocked gnome-keyring
# Secret Service, in a throw-away HOME and XDG_RUNTIME_DIR. The bus starts
# nothing by itself (private-session-bus.sh). Everything it starts ends with
# the session.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/scratch-cleanup.sh"
source "$(dirname "${BASH_SOURCE[0]}")/private-session-bus.sh"

if [[ $# -lt 1 ]]; then
    echo "usage: $0 <program> [arguments...]" >&2
    exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$0: $tool is not installed" >&2
        exit 1
    fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/parlen-keyring-XXXXXX")
trap 'remove_scratch "$scratch"' EXIT
mkdir -m 700 "$scratch/home" "$scratch/runtime"

export PARLEN_KEYRING_SCRATCH="$scratch"
write_session_bus_config "$scratch"
HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config" \
    dbus-run-session --config-file="$scratch/session.conf" -- bash -c '
        set -euo pipefail
        # The first start creates the "login" collection with this password
        # and leaves it unlocked; the second registers the Secret Service.
        eval "$(printf parlen-test-password | gnome-keyring-daemon --unlock --components=secrets)"
        eval "$(gnome-keyring-daemon --start --components=secrets)"
        export GNOME_KEYRING_CONTROL
        # No desktop is reached but the private X server of with-xvfb.sh,
        # when this runs inside it.
        if [[ -z ${PARLEN_X11_SCRATCH:-} ]]; then
            unset DISPLAY
        fi
        unset WAYLAND_DISPLAY
        exec "$@"
    ' parlen-keyring "$@" 2> >(grep -v "Failed to set fd limit" >&2)
