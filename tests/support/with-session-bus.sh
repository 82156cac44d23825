#!/usr/bin/env bash
# Runs the program given as the first argument (with the rest as its
# arguments) inside a private D-Bus session bus, so that tests can own
# well-known names (a notification server, say) without touching the desktop's.
set -euo pipefail

if [[ $# -lt 1 ]]; then
    echo "usage: $0 <program> [arguments...]" >&2
    exit 2
fi
if ! command -v dbus-run-session >/dev/null 2>&1; then
    echo "$0: dbus-run-session is not installed" >&2
    exit 1
fi
exec dbus-run-session -- "$@"
