#!/usr/bin/env bash
# Runs the program given as the first argument (with the rest as its
# arguments) inside a private D-Bus session bus that starts nothing by itself
# (private-session-bus.sh), so that tests can own well-known names (a
# notification server, say) without touching the desktop's, and no daemon of
# the machine's takes such a name first.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/scratch-cleanup.sh"
source "$(dirname "${BASH_SOURCE[0]}")/private-session-bus.sh"

if [[ $# -lt 1 ]]; then
    echo "usage: $0 <program> [arguments...]" >&2
    exit 2
fi
if ! command -v dbus-run-session >/dev/null 2>&1; then
    echo "$0: dbus-run-session is not installed" >&2
    exit 1
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/parlen-bus-XXXXXX")
trap 'remove_scratch "$scratch"' EXIT
trap "exit 143" TERM INT HUP
write_session_bus_config "$scratch"
status=0
dbus-run-session --config-file="$scratch/session.conf" -- "$@" || status=$?
exit $status
