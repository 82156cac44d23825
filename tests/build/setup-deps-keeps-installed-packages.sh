#!/usr/bin/env bash
# scripts/setup-deps.sh changes no package a system already has, and `make
# run` installs no tool only the tests use. The script runs against made-up
# package states (apt's real package lists, a status file of our own that says
# which packages are installed, read through APT_CONFIG), with its apt-get
# calls going to a stand-in that runs the simulations (-s) for real and only
# notes an update or an install: no root, and nothing on this machine changes.
#   setup-deps-keeps-installed-packages.sh SOURCE_DIR
set -euo pipefail
src=$(cd "${1:?the source folder}" && pwd)
script="$src/scripts/setup-deps.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/parlen-setup-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

shopt -s nullglob
lists=(/var/lib/apt/lists/*_Packages*)
[[ ${#lists[@]} -gt 0 ]] || fail "apt has no package lists (apt-get update; scripts/setup-deps.sh runs it)"
real_apt_get=$(command -v apt-get)

# apt's settings for a state: its own status file, and its own cache (this
# machine's apt.conf.d may switch the cache off, which makes every call slow).
mkdir -p "$work/parts" "$work/cache"
apt_config() {
    local state=$1
    cat >"$state/apt.conf" <<EOF
Dir::Etc::parts "$work/parts";
Dir::State::status "$state/status";
Dir::State::extended_states "$state/extended_states";
Dir::Cache "$work/cache";
Debug::NoLocking "true";
EOF
}

# A state where the packages named, and what they need, are installed; with
# --recommends, what they recommend too (as apt installs a package by default).
make_state() {
    local state="$work/state-$1" recommends=--no-install-recommends
    shift
    if [[ ${1:-} == --recommends ]]; then
        recommends=--install-recommends
        shift
    fi
    mkdir -p "$state"
    : >"$state/status"
    apt_config "$state"
    if [[ $# -gt 0 ]]; then
        local -a closure
        mapfile -t closure < <(APT_CONFIG="$state/apt.conf" apt-get -s install "$recommends" "$@" |
            awk '$1 == "Inst" { v = $3; gsub(/[()]/, "", v); print $2 "=" v }')
        [[ ${#closure[@]} -gt 0 ]] || fail "apt cannot install $*"
        # The records of those versions, as dpkg keeps an installed package's:
        # without the archive's fields (apt takes a record whose other fields
        # differ for another version).
        APT_CONFIG="$state/apt.conf" apt-cache show "${closure[@]}" | awk -v RS= -F'\n' '
            {
                out = ""
                for (i = 1; i <= NF; i++) {
                    if ($i !~ /^[ \t]/)
                        keep = $i !~ /^(Filename|Size|MD5sum|SHA1|SHA256|SHA512|Description-md5|Tag):/
                    if (keep)
                        out = out $i "\n"
                }
                printf "%sStatus: install ok installed\n\n", out
            }' >"$state/status"
        dpkg-query --admindir="$state" -W "$@" >/dev/null || fail "dpkg cannot read the state made for $*"
    fi
    echo "$state"
}

# Runs the script in a state, as a user with sudo; its apt-get calls other
# than -s go to $state/calls, each with the debconf front end it was given.
# sudo resets the environment: of what the script may set, the front end is
# dropped.
mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<EOF
#!/usr/bin/env bash
for argument in "\$@"; do
    [[ \$argument == -s ]] && exec "$real_apt_get" "\$@"
done
echo "DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-} apt-get \$*" >>"\$PARLEN_APT_CALLS"
EOF
printf '#!/bin/sh\nexec env -u DEBIAN_FRONTEND "$@"\n' >"$work/bin/sudo"
printf '#!/bin/sh\n[ "$1" = -u ] && { echo 1000; exit; }\nexec %s "$@"\n' "$(command -v id)" >"$work/bin/id"
chmod +x "$work/bin/apt-get" "$work/bin/sudo" "$work/bin/id"
run_setup() {
    local state=$1
    shift
    : >"$state/calls"
    PATH="$work/bin:$PATH" APT_CONFIG="$state/apt.conf" PARLEN_APT_CALLS="$state/calls" bash "$script" "$@"
}

# Tools only the tests use: never for `make run` or `make package`, always
# for `make test`.
test_only=(
    sway kwin-wayland mutter xdg-desktop-portal-kde xdg-desktop-portal-gnome xdg-desktop-portal-gtk
    tigervnc-standalone-server tigervnc-viewer autocutsel apache2-bin apache2-utils libfaketime gdb
    xterm sakura foot gnome-terminal tint2 xdotool xclip wtype wl-clipboard x11-apps dbus-x11
    espeak-ng sox pulseaudio-utils python3-dbus python3-gi
    libgtest-dev libgmock-dev libbenchmark-dev
)
sound_servers=(pulseaudio pipewire pipewire-pulse wireplumber)
has() { grep -qx -- "$2" <<<"$1"; }

# The script's apt-get calls that install, and what they install, one a line.
installs() { grep ' install ' "$1/calls" || true; }
installed_by() { installs "$1" | tr ' ' '\n' | grep -v '^-'; }

# 1. Debian 12's KDE Plasma as apt installs it (with what it recommends):
#    gdb-minimal, whose gdb conflicts with gdb's, serves the tests as gdb
#    would, so make test's set-up goes on with it and installs the rest, with
#    --no-remove. Run as a user with sudo, apt-get still gets the
#    non-interactive front end (sudo resets the environment).
kde=$(make_state kde --recommends kde-plasma-desktop)
installed_in() { dpkg-query --admindir="$1" -W -f='${Status}' "$2" 2>/dev/null | grep -q ' installed$'; }
installed_in "$kde" gdb-minimal || fail "KDE Plasma's state lacks gdb-minimal: the case no longer shows the conflict"
out=$(run_setup "$kde" test 2>&1) || fail "setup-deps.sh test stopped on KDE Plasma:"$'\n'"$out"
[[ -n $(installs "$kde") ]] || fail "setup-deps.sh test installed nothing on KDE Plasma:"$'\n'"$out"
has "$(installed_by "$kde")" gdb && fail "setup-deps.sh test installs gdb in place of KDE Plasma's gdb-minimal: $(installs "$kde")"
has "$(installed_by "$kde")" xterm || fail "setup-deps.sh test left out the tests' tools on KDE Plasma: $(installs "$kde")"
while read -r call; do
    [[ $call == "DEBIAN_FRONTEND=noninteractive "* ]] || fail "apt-get ran through sudo without the non-interactive front end: $call"
    [[ $call != *" install "* || $call == *" --no-remove "* ]] || fail "setup-deps.sh test did not install with --no-remove: $call"
done <"$kde/calls"
list=$(run_setup "$kde" --list test)
has "$list" gdb-minimal || fail "on KDE Plasma the tests' list lacks the installed gdb-minimal"
has "$list" gdb && fail "on KDE Plasma the tests' list has gdb, which would replace gdb-minimal"

# 2. Debian 12's GNOME: PipeWire is the sound server (pipewire-audio, which
#    conflicts with PulseAudio's package). The tests get PipeWire's daemons,
#    not PulseAudio. make run's set-up installs, with --no-remove.
desktop=$(make_state desktop pipewire-audio)
out=$(run_setup "$desktop" test 2>&1) || fail "setup-deps.sh test stopped where PipeWire serves:"$'\n'"$out"
has "$(installed_by "$desktop")" pulseaudio && fail "setup-deps.sh test installs PulseAudio where PipeWire serves: $(installs "$desktop")"
list=$(run_setup "$desktop" --list test)
for p in pipewire wireplumber pulseaudio-utils; do
    has "$list" "$p" || fail "where PipeWire serves, the tests' list lacks $p"
done
has "$list" pulseaudio && fail "where PipeWire serves, the tests' list has pulseaudio"
out=$(run_setup "$desktop" run 2>&1) || fail "setup-deps.sh (make run) stopped where PipeWire serves:"$'\n'"$out"
[[ $(installs "$desktop") == *" --no-remove "* ]] || fail "setup-deps.sh (make run) did not install with --no-remove: $(cat "$desktop/calls")"

# 3. A developer's terminal Emacs (emacs-nox), which Debian's graphical one
#    (emacs-gtk) would replace: make test's set-up installs the rest, and says
#    that emacs-gtk was left out, why, and that the Emacs tests will say they
#    were skipped. Where all the rest is installed, it says nothing and
#    installs nothing, run after run.
terminal_emacs=$(make_state terminal-emacs emacs-nox)
out=$(run_setup "$terminal_emacs" test 2>&1) || fail "setup-deps.sh test stopped beside emacs-nox:"$'\n'"$out"
has "$(installed_by "$terminal_emacs")" emacs-gtk && fail "setup-deps.sh test installs emacs-gtk in place of emacs-nox: $(installs "$terminal_emacs")"
has "$(installed_by "$terminal_emacs")" xterm || fail "beside emacs-nox, setup-deps.sh test left out the rest: $(installs "$terminal_emacs")"
[[ $(installs "$terminal_emacs") == *" --no-remove "* ]] || fail "setup-deps.sh test did not install with --no-remove: $(cat "$terminal_emacs/calls")"
for text in "not installing emacs-gtk" "emacs-gtk conflicts with the installed emacs-nox" "the Emacs tests will say they were skipped"; do
    grep -qF -- "$text" <<<"$out" || fail "beside emacs-nox, setup-deps.sh test does not say \"$text\":"$'\n'"$out"
done
has "$(run_setup "$terminal_emacs" --list test)" emacs-gtk && fail "beside emacs-nox, the tests' list has emacs-gtk"
mapfile -t rest < <(run_setup "$terminal_emacs" --list test)
developer=$(make_state developer emacs-nox "${rest[@]}")
out=$(run_setup "$developer" test 2>&1) || fail "setup-deps.sh test stopped where all but emacs-gtk is installed:"$'\n'"$out"
[[ -z $out && ! -s $developer/calls ]] || fail "where all but emacs-gtk is installed, setup-deps.sh test is not silent:"$'\n'"$out$(cat "$developer/calls")"

# 4. The old FUSE (fuse), which fuse3 breaks: the desktop portal needs fuse3,
#    so make run's set-up names the conflict, the package that brings it and
#    what the user can do, and installs nothing.
old_fuse=$(make_state old-fuse fuse)
status=0
out=$(DISPLAY=:0 run_setup "$old_fuse" run 2>&1) || status=$?
[[ $status -ne 0 ]] || fail "setup-deps.sh went on although fuse3 conflicts with the installed fuse:"$'\n'"$out"
[[ -z $(installs "$old_fuse") ]] || fail "setup-deps.sh ran an install in spite of the conflict: $(cat "$old_fuse/calls")"
for text in "nothing was installed" "fuse3 (needed by xdg-desktop-portal) conflicts with the installed fuse" \
            "apt-get would remove: fuse"$'\n' "install fuse3 yourself" "apt-get install fuse3"; do
    grep -qF -- "$text" <<<"$out"$'\n' || fail "beside fuse, setup-deps.sh does not say \"$text\":"$'\n'"$out"
done

# 5. No sound server installed (a fresh Debian 12, as CI's): PulseAudio.
fresh=$(make_state fresh)
test_list=$(run_setup "$fresh" --list test)
has "$test_list" pulseaudio || fail "on a fresh system the tests' list lacks pulseaudio"
has "$test_list" pipewire && fail "on a fresh system the tests' list has pipewire"

# 6. The lists: make run's and make package's hold no test-only tool, with a
#    display or without (then the private X server run.sh starts is added,
#    nothing else); make test's holds all of make run's.
desktop_run=$(DISPLAY=:0 run_setup "$fresh" --list)
headless_run=$(DISPLAY= WAYLAND_DISPLAY= run_setup "$fresh" --list)
package_list=$(DISPLAY=:0 run_setup "$fresh" --list package)
for p in "${test_only[@]}" "${sound_servers[@]}" xvfb openbox; do
    for named in desktop_run package_list; do
        has "${!named}" "$p" && fail "$named holds $p, which only the tests use"
    done
done
for p in "${test_only[@]}"; do
    has "$headless_run" "$p" && fail "make run's list without a display holds $p, which only the tests use"
    has "$test_list" "$p" || fail "make test's list lacks $p"
done
extra=$(comm -13 <(sort <<<"$desktop_run") <(sort <<<"$headless_run") | tr '\n' ' ')
[[ $extra == "openbox x11-utils xvfb " ]] || fail "without a display make run adds: $extra"
for p in $desktop_run; do
    has "$test_list" "$p" || fail "make test's list lacks $p, which make run installs"
done
for p in dpkg-dev file; do
    has "$package_list" "$p" || fail "make package's list lacks $p"
done
echo "setup-deps.sh: removes nothing (gdb-minimal, PipeWire and emacs-nox kept, fuse's conflict named and nothing installed);" \
     "make run installs $(wc -l <<<"$desktop_run") packages, none only for the tests; make test $(wc -l <<<"$test_list")"
