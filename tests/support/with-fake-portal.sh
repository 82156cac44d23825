#!/usr/bin/env bash
# Runs the program given as the first argument (with the rest as its
# arguments) on a private session bus without service activation, where a
# fake org.freedesktop.portal.Desktop (fake-portal/fake_portal.py) stands in
# for the desktop's portal and a fake org.kde.KWin (fake-portal/fake_kwin.py)
# for KWin's scripting. Nothing real can be started in their place.
set -euo pipefail
if [[ $# -lt 1 ]]; then
    echo "usage: $0 <program> [arguments...]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z "${WITH_FAKE_PORTAL_INNER:-}" ]]; then
    export WITH_FAKE_PORTAL_INNER=1
    exec dbus-run-session --config-file="$here/fake-portal/session-noactivation.conf" -- "$0" "$@"
fi
/usr/bin/python3 "$here/fake-portal/fake_portal.py" --seconds 280 >"${TMPDIR:-/tmp}/fake-portal.$$.log" 2>&1 &
portal=$!
/usr/bin/python3 "$here/fake-portal/fake_kwin.py" --seconds 280 >/dev/null 2>&1 &
kwin=$!
trap 'kill $portal $kwin 2>/dev/null || true; rm -f "${TMPDIR:-/tmp}/fake-portal.$$.log"' EXIT
for name in org.freedesktop.portal.Desktop org.kde.KWin; do
    for _ in $(seq 100); do
        if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:$name 2>/dev/null | grep -q true; then
            break
        fi
        sleep 0.1
    done
done
"$@"
