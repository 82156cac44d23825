#!/usr/bin/env bash
# Runs the program given as the first argument (with the rest as its
# arguments) in a private headless GNOME session (with-mutter.sh) with a sound
# server whose default microphone plays what is played into its "mic_sink"
# (with-pulseaudio.sh) and an unlocked keyring on the session's bus
# (with-session-keyring.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec "$here/with-mutter.sh" "$here/with-pulseaudio.sh" "$here/with-session-keyring.sh" "$@"
