#!/usr/bin/env bash
# Checks the Debian package as a user would meet it: validates the desktop
# entry and the AppStream metadata, runs lintian on the .deb when it is
# installed, installs the .deb with apt (which fetches
# the dependencies it names), starts the installed program on a private X
# server until it logs "Initialization complete", and removes the package
# again (unless KEEP_INSTALLED=1).
#   scripts/check-package.sh [build folder]      (after `make package`)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

desktop-file-validate resources/linux/parlen.desktop
# The component id is the desktop id the program uses ("parlen"), not a
# reverse domain name: that warning is expected, errors are not.
report=$(appstreamcli validate --no-net resources/linux/parlen.metainfo.xml 2>&1 || true)
if grep -q '^E:' <<<"$report"; then
    echo "$report" >&2
    exit 1
fi

shopt -s nullglob
debs=("$build"/parlen_*.deb)
if [[ ${#debs[@]} -ne 1 ]]; then
    echo "check-package: expected one parlen_*.deb in $build (run make package)" >&2
    exit 1
fi
deb=$(realpath "${debs[0]}")
echo "check-package: $(basename "$deb") depends on: $(dpkg-deb -f "$deb" Depends)"
# Debian's own checks of the package, where lintian is installed; errors fail.
if command -v lintian >/dev/null; then
    lintian_report=$(lintian --no-tag-display-limit "$deb" 2>&1 || true)
    [[ -n $lintian_report ]] && echo "$lintian_report"
    if grep -q '^E:' <<<"$lintian_report"; then
        echo "check-package: lintian found errors" >&2
        exit 1
    fi
fi

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
remove() {
    [[ ${KEEP_INSTALLED:-0} == 1 ]] || $SUDO apt-get remove -y -qq parlen >/dev/null || true
}
trap remove EXIT

for f in /usr/bin/parlen /usr/bin/parlen-trigger /usr/share/applications/parlen.desktop \
         /usr/share/icons/hicolor/scalable/apps/parlen.svg /usr/share/metainfo/parlen.metainfo.xml \
         /usr/share/doc/parlen/copyright /usr/share/doc/parlen/changelog.Debian.gz; do
    [[ -e $f ]] || { echo "check-package: $f is not installed" >&2; exit 1; }
done

# The installed program, started from the desktop entry's Exec line on a
# private X server with a session bus and a fresh home.
log=$(mktemp)
status=0
timeout 120 tests/support/with-xvfb.sh bash -c '
    parlen >"$1" 2>&1 &
    pid=$!
    for ((i = 0; i < 900; i++)); do
        grep -q "Initialization complete" "$1" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    found=1
    grep -q "Initialization complete" "$1" && found=0
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    exit $found
' check-package "$log" || status=$?
if [[ $status -ne 0 ]]; then
    echo "check-package: the installed program did not reach \"Initialization complete\":" >&2
    tail -n 40 "$log" >&2
    rm -f "$log"
    exit 1
fi
grep -m1 "Initialization complete" "$log"
rm -f "$log"
echo "check-package: installed, started and removed"
