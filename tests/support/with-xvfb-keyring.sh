#!/usr/bin/env bash
# Runs the program given as the first argument (with the rest as its
# arguments) on a private X server with a window manager (with-xvfb.sh) and
# with a private gnome-keyring in a D-Bus session of its own, which the test
# may stop, lock, end and start again (with-keyring.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec "$here/with-xvfb.sh" "$here/with-keyring.sh" "$@"
