#!/usr/bin/env bash
# Runs the program given as the first argument (with the rest as its
# arguments) on a private desktop: an X server with a window manager and a
# D-Bus session with the accessibility bus (with-xvfb.sh), a sound server whose
# default microphone plays what is played into its "mic_sink"
# (with-pulseaudio.sh), and an unlocked keyring on that session
# (with-session-keyring.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec "$here/with-xvfb.sh" "$here/with-pulseaudio.sh" "$here/with-session-keyring.sh" "$@"
