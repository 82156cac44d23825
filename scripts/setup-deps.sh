#!/usr/bin/env bash
# Installs every Debian package the project needs that is not installed yet.
# Idempotent and silent when nothing is missing.
#   scripts/setup-deps.sh         what building, running and testing need
#   scripts/setup-deps.sh fuzz    and clang with libFuzzer for `make fuzz`
#   scripts/setup-deps.sh lint    and clang-tidy / clang-format for `make lint`
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-multimedia-dev qt6-svg-dev
  qt6-qpa-plugins libqt6svg6 libqt6multimedia6 qt6-translations-l10n
  qtkeychain-qt6-dev qcoro-qt6-dev
  libssl-dev libopenblas-dev libarchive-dev
  libavcodec-dev libavformat-dev libswresample-dev libavutil-dev
  libx11-dev libxi-dev libxtst-dev libxcb-xinput-dev libxcb-xtest0-dev libxcb-keysyms1-dev libxcb-res0-dev libxcb-xfixes0-dev libatspi2.0-dev libglib2.0-dev
  libgl-dev
  libwayland-dev libwayland-bin libxkbcommon-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb openbox xdotool xclip tigervnc-standalone-server tigervnc-viewer autocutsel gdb x11-utils x11-apps dbus dbus-x11 gnome-keyring at-spi2-core
  xterm sakura
  tint2
  python3-dbus python3-gi gir1.2-gtk-3.0
  pulseaudio pulseaudio-utils espeak-ng sox
  apache2-bin apache2-utils media-types libfaketime
  fonts-dejavu-core
  dpkg-dev file appstream desktop-file-utils
  sway xwayland wtype wl-clipboard qt6-wayland
  kwin-wayland xdg-desktop-portal xdg-desktop-portal-kde qtwayland5
  mutter xdg-desktop-portal-gnome xdg-desktop-portal-gtk gir1.2-atspi-2.0 foot gnome-terminal
)
# Needed only by the tests: Emacs (X11 and GNOME's XWayland), whose paste is not Ctrl+V.
packages+=(
  emacs-gtk
)

if [[ "${1:-}" == fuzz ]]; then
  # clang, its libFuzzer and sanitizer runtimes, and llvm-symbolizer for readable reports.
  packages+=(clang libclang-rt-dev llvm)
fi
if [[ "${1:-}" == lint ]]; then
  packages+=(clang-tidy clang-format)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO="sudo"
fi
echo "setup: installing ${#missing[@]} missing package(s): ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
