#!/usr/bin/env bash
# Starts Parlen. Without a display it says so and starts a private Xvfb
# screen (with a window manager) so the program still runs.
set -euo pipefail
bin="$1"; shift || true
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display available: starting Parlen on a private Xvfb screen."
  for n in $(seq 90 120); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || { num=$n; break; }
  done
  Xvfb ":$num" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill $xvfb_pid 2>/dev/null || true; [[ -n "${wm_pid:-}" ]] && kill $wm_pid 2>/dev/null || true' EXIT
  export DISPLAY=":$num"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  openbox >/dev/null 2>&1 & wm_pid=$!
fi
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$bin" "$@"
fi
"$bin" "$@"
