#!/usr/bin/env bash
# Runs the program given as the first argument (with the rest as its
# arguments) with an unlocked gnome-keyring Secret Service on the D-Bus
# session that is already running (with-xvfb.sh starts one), so that the
# program and its test share the keyring. The daemon keeps its files in a
# throw-away folder and ends with the program.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/scratch-cleanup.sh"

if [[ $# -lt 1 ]]; then
    echo "usage: $0 <program> [arguments...]" >&2
    exit 2
fi
if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
    echo "$0: no D-Bus session to join" >&2
    exit 1
fi
command -v gnome-keyring-daemon >/dev/null 2>&1 || { echo "$0: gnome-keyring-daemon is not installed" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/parlen-session-keyring-XXXXXX")
mkdir -m 700 "$scratch/home" "$scratch/runtime"
daemon=""
cleanup() {
    [[ -n $daemon ]] && kill "$daemon" 2>/dev/null || true
    remove_scratch "$scratch"
}
trap cleanup EXIT
trap "exit 143" TERM INT HUP

# The first start creates the "login" collection with this password and
# leaves it unlocked; the second registers the Secret Service on the bus.
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" XDG_DATA_HOME="$scratch/home/.local/share"
eval "$(printf parlen-test-password | gnome-keyring-daemon --unlock --components=secrets)"
eval "$(gnome-keyring-daemon --start --components=secrets)"
daemon=${GNOME_KEYRING_PID:-}
export GNOME_KEYRING_CONTROL
status=0
"$@" || status=$?
exit $status
