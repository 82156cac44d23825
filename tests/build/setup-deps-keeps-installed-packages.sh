#!/usr/bin/env bash
# scripts/setup-deps.sh changes no package a system already has, `make run`
# installs no tool only the tests use, and what the tests' tools would start at
# a login stays off. The script runs against made-up package states (apt's real
# package lists, a status file of our own that says which packages are
# installed and a root folder of our own, read through APT_CONFIG), with its
# apt-get calls going to a stand-in that runs the simulations (-s) for real and
# notes an update or an install; asked to, the stand-in also marks the new
# packages installed and puts in place what some of them (below) put in the
# root at installation. No root rights, and nothing on this machine changes.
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
command -v deb-systemd-helper >/dev/null || fail "deb-systemd-helper (init-system-helpers), which enables the packages' user units, is missing"

# The records of package versions (apt-cache show's) as dpkg keeps an installed
# package's: without the archive's fields (apt takes a record whose other fields
# differ for another version).
cat >"$work/records.awk" <<'EOF'
BEGIN { RS = ""; FS = "\n" }
{
    out = ""
    for (i = 1; i <= NF; i++) {
        if ($i !~ /^[ \t]/)
            keep = $i !~ /^(Filename|Size|MD5sum|SHA1|SHA256|SHA512|Description-md5|Tag):/
        if (keep)
            out = out $i "\n"
    }
    printf "%sStatus: install ok installed\n\n", out
}
EOF

# What some of Debian 12's packages put in place for a login when installed:
# their user units, which their postinst enables for every user through
# deb-systemd-helper as dpkg runs it (the links in etc/systemd/user, and its
# state), and their XDG autostart entries; and the file list dpkg keeps.
export PARLEN_LAYOUTS="$work/layouts"
ship() { mkdir -p "$PARLEN_LAYOUTS/$1/files/$(dirname "$2")" && cat >"$PARLEN_LAYOUTS/$1/files/$2"; }
enables() {
    local package=$1
    shift
    printf '%s\n' "$@" >>"$PARLEN_LAYOUTS/$package/enable"
}
cat >"$work/lay-out.sh" <<'EOF'
# lay_out ADMINDIR ROOT PACKAGE
lay_out() {
    local admindir=$1 root=$2 package=$3 layout="$PARLEN_LAYOUTS/$3" unit
    [[ -d $layout ]] || return 0
    cp -R "$layout/files/." "$root/"
    (cd "$layout/files" && find . -type f | sed 's/^\.//') >"$admindir/info/$package.list"
    [[ -f $layout/enable ]] || return 0
    while read -r unit; do
        if DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=$package deb-systemd-helper --quiet --user was-enabled "$unit"; then
            DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=$package deb-systemd-helper --user enable "$unit" >/dev/null
        else
            DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=$package deb-systemd-helper --user update-state "$unit" >/dev/null
        fi
    done <"$layout/enable"
}
EOF
source "$work/lay-out.sh"
# A user unit: a service with its socket.
service_and_socket() {
    local package=$1 name=$2 wanted_by=$3
    ship "$package" "usr/lib/systemd/user/$name.service" <<EOF
[Unit]
Description=$name
Requires=$name.socket

[Service]
ExecStart=/usr/bin/$name

[Install]
Also=$name.socket
WantedBy=$wanted_by
EOF
    ship "$package" "usr/lib/systemd/user/$name.socket" <<EOF
[Unit]
Description=$name's socket

[Socket]
ListenStream=%t/$name

[Install]
WantedBy=sockets.target
EOF
    enables "$package" "$name.service" "$name.socket"
}
autostart_entry() {
    local package=$1 name=$2 exec=$3 only_show_in=$4
    ship "$package" "etc/xdg/autostart/$name.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=$name
Exec=$exec
${only_show_in:+OnlyShowIn=$only_show_in}
NoDisplay=true
EOF
}
service_and_socket gnome-keyring gnome-keyring-daemon graphical-session-pre.target
for component in pkcs11 secrets ssh; do
    autostart_entry gnome-keyring "gnome-keyring-$component" "/usr/bin/gnome-keyring-daemon --start --components=$component" "GNOME;Unity;MATE;"
done
service_and_socket gcr gcr-ssh-agent graphical-session-pre.target
service_and_socket pulseaudio pulseaudio default.target
autostart_entry pulseaudio pulseaudio start-pulseaudio-x11 ""
autostart_entry libpam-kwallet5 pam_kwallet_init /usr/lib/x86_64-linux-gnu/libexec/pam_kwallet_init "KDE;"

# apt's settings for a state: its own status file, its own root folder (with
# this machine's apt settings and package lists), and its own cache (this
# machine's apt.conf.d may switch the cache off, which makes every call slow).
mkdir -p "$work/parts" "$work/cache"
apt_config() {
    local state=$1
    mkdir -p "$state/root" "$state/info"
    cat >"$state/apt.conf" <<EOF
Dir "$state/root/";
Dir::Etc "/etc/apt/";
Dir::State "/var/lib/apt/";
Dir::Etc::parts "$work/parts";
Dir::State::status "$state/status";
Dir::State::extended_states "$state/extended_states";
Dir::Cache "$work/cache";
Debug::NoLocking "true";
EOF
}

# A state where the packages named, and what they need, are installed; with
# --recommends, what they recommend too (as apt installs a package by default).
# A name ending in "-" is a package left out (as apt-get install takes it).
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
        APT_CONFIG="$state/apt.conf" apt-cache show "${closure[@]}" | awk -f "$work/records.awk" >"$state/status"
        local -a named=()
        local name
        for name in "$@"; do [[ $name == *- ]] || named+=("$name"); done
        dpkg-query --admindir="$state" -W "${named[@]}" >/dev/null || fail "dpkg cannot read the state made for $*"
        local p
        for p in "${closure[@]}"; do
            lay_out "$state" "$state/root" "${p%%=*}"
        done
    fi
    echo "$state"
}

# Whether a user unit or an autostart entry starts at a user's login in a
# state, for all users: a unit that is enabled (and that deb-systemd-helper
# would enable again when its package is upgraded), an entry that is there and
# not hidden (its file as the package has it). login_is STATE WHEN on|off NAME...
starts_at_login() {
    local root="$1/root" name=$2
    case "$name" in
        *.desktop)
            local entry="$root/etc/xdg/autostart/$name"
            [[ -f $entry ]] && ! grep -qx 'Hidden=true' "$entry"
            ;;
        *)
            [[ $(systemctl --root="$root" --global is-enabled "$name" 2>/dev/null) == enabled ]] && return 0
            DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=parlen-test deb-systemd-helper --quiet --user was-enabled "$name"
            ;;
    esac
}
login_is() {
    local state=$1 when=$2 want name package
    shift 2
    for name in "$@"; do
        case "$name" in
            on | off) want=$name; continue ;;
        esac
        if starts_at_login "$state" "$name"; then
            [[ $want == on || $name == *.desktop ]] || fail "$when, $name starts at every user's login (enabled, or enabled again when its package is upgraded)"
            [[ $want == on ]] || fail "$when, the autostart entry $name starts at every user's login"
        else
            [[ $want == off ]] || fail "$when, $name no longer starts at login"
        fi
        if [[ $want == on && $name == *.desktop ]]; then
            for package in "$PARLEN_LAYOUTS"/*; do
                [[ -f $package/files/etc/xdg/autostart/$name ]] || continue
                cmp -s "$package/files/etc/xdg/autostart/$name" "$state/root/etc/xdg/autostart/$name" ||
                    fail "$when, the autostart entry $name was changed"
            done
        fi
    done
}

# Runs the script in a state, as a user with sudo; its apt-get calls other
# than -s go to $state/calls, each with the debconf front end it was given.
# sudo resets the environment: of what the script may set, the front end is
# dropped. With PARLEN_APT_APPLY=1 an install marks the packages apt would
# newly install as installed and lays them out.
mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
for argument in "$@"; do
    [[ $argument == -s ]] && exec "$PARLEN_REAL_APT_GET" "$@"
done
echo "DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} apt-get $*" >>"$PARLEN_APT_CALLS"
[[ ${PARLEN_APT_APPLY:-} == 1 && " $* " == *" install "* ]] || exit 0
packages=()
asked=0
for argument in "$@"; do
    [[ $asked == 1 && $argument != -* ]] && packages+=("$argument")
    [[ $argument == install ]] && asked=1
done
eval "$(apt-config shell status Dir::State::status/f root Dir/d)"
mapfile -t new < <("$PARLEN_REAL_APT_GET" -s install --no-install-recommends "${packages[@]}" |
    awk '$1 == "Inst" && $3 !~ /^\[/ { v = $3; gsub(/[()]/, "", v); print $2 "=" v }')
[[ ${#new[@]} -gt 0 ]] || exit 0
apt-cache show "${new[@]}" | awk -f "$PARLEN_TEST_WORK/records.awk" >>"$status"
source "$PARLEN_TEST_WORK/lay-out.sh"
for p in "${new[@]}"; do
    lay_out "$(dirname "$status")" "${root%/}" "${p%%=*}"
done
EOF
printf '#!/bin/sh\nexec env -u DEBIAN_FRONTEND "$@"\n' >"$work/bin/sudo"
printf '#!/bin/sh\n[ "$1" = -u ] && { echo 1000; exit; }\nexec %s "$@"\n' "$(command -v id)" >"$work/bin/id"
chmod +x "$work/bin/apt-get" "$work/bin/sudo" "$work/bin/id"
run_setup() {
    local state=$1
    shift
    : >"$state/calls"
    PATH="$work/bin:$PATH" APT_CONFIG="$state/apt.conf" PARLEN_APT_CALLS="$state/calls" PARLEN_REAL_APT_GET="$real_apt_get" \
        PARLEN_TEST_WORK="$work" bash "$script" "$@"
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

# 1. Debian 12's KDE Plasma as apt installs it (with what it recommends), but
#    without the wallet manager (kwalletmanager, only a recommendation): KWallet
#    is known by its daemon, which the Plasma session brings, so make run's
#    set-up brings no keyring of its own beside it.
#    gdb-minimal, whose gdb conflicts with gdb's, serves the tests as gdb
#    would, so make test's set-up goes on with it and installs the rest, with
#    --no-remove. Run as a user with sudo, apt-get still gets the
#    non-interactive front end (sudo resets the environment).
#    Nothing of the tests' gnome-keyring and gcr starts at the next login (it
#    would take the Secret Service from KWallet): their user units are
#    disabled for every user, and stay so when the packages are upgraded
#    (deb-systemd-helper enables a unit anew only where all its links are
#    there), and their autostart entries are off; what KDE Plasma's own
#    packages start at a login is as it was.
kde=$(make_state kde --recommends kde-plasma-desktop kwalletmanager-)
installed_in() { dpkg-query --admindir="$1" -W -f='${Status}' "$2" 2>/dev/null | grep -q ' installed$'; }
installed_in "$kde" gdb-minimal || fail "KDE Plasma's state lacks gdb-minimal: the case no longer shows the conflict"
installed_in "$kde" gnome-keyring && fail "KDE Plasma's state has gnome-keyring: the case no longer adds it"
installed_in "$kde" libkf5wallet-bin || fail "KDE Plasma's state lacks KWallet's daemon"
installed_in "$kde" kwalletmanager && fail "KDE Plasma's state has kwalletmanager: the case no longer leaves it out"
has "$(run_setup "$kde" --list)" gnome-keyring && fail "on KDE Plasma, make run's set-up would install gnome-keyring beside KWallet"
out=$(PARLEN_APT_APPLY=1 run_setup "$kde" test 2>&1) || fail "setup-deps.sh test stopped on KDE Plasma:"$'\n'"$out"
[[ -n $(installs "$kde") ]] || fail "setup-deps.sh test installed nothing on KDE Plasma:"$'\n'"$out"
has "$(installed_by "$kde")" gdb && fail "setup-deps.sh test installs gdb in place of KDE Plasma's gdb-minimal: $(installs "$kde")"
has "$(installed_by "$kde")" xterm || fail "setup-deps.sh test left out the tests' tools on KDE Plasma: $(installs "$kde")"
installed_in "$kde" gnome-keyring && installed_in "$kde" gcr || fail "setup-deps.sh test did not bring gnome-keyring and gcr on KDE Plasma"
login_is "$kde" "after setup-deps.sh test on KDE Plasma" \
    off gnome-keyring-daemon.service gnome-keyring-daemon.socket gcr-ssh-agent.service gcr-ssh-agent.socket \
    gnome-keyring-pkcs11.desktop gnome-keyring-secrets.desktop gnome-keyring-ssh.desktop \
    on pulseaudio.service pulseaudio.socket pulseaudio.desktop pam_kwallet_init.desktop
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
# 7. No Secret Service installed: make test's set-up brings gnome-keyring as
#    the one Parlen needs, which starts at login as the desktop's; PulseAudio,
#    there only for the tests, does not.
bare=$(make_state bare)
out=$(PARLEN_APT_APPLY=1 run_setup "$bare" test 2>&1) || fail "setup-deps.sh test stopped on a fresh system:"$'\n'"$out"
installed_in "$bare" gnome-keyring && installed_in "$bare" pulseaudio || fail "setup-deps.sh test did not bring gnome-keyring and pulseaudio to a fresh system"
login_is "$bare" "after setup-deps.sh test on a fresh system" \
    on gnome-keyring-daemon.service gnome-keyring-daemon.socket gnome-keyring-secrets.desktop \
    off pulseaudio.service pulseaudio.socket pulseaudio.desktop
grep -q '^setup: the tests start their own, so these no longer start at login: .*pulseaudio.socket' <<<"$out" ||
    fail "setup-deps.sh test does not say what no longer starts at login:"$'\n'"$out"

# 8. A desktop without a Secret Service where a KDE program is installed:
#    KWallet's daemon came with it (kio needs it), but nothing starts it at a
#    login, so make run's set-up brings gnome-keyring all the same.
kde_program=$(make_state kde-program kio)
installed_in "$kde_program" libkf5wallet-bin || fail "kio no longer brings KWallet's daemon: the case shows nothing"
has "$(run_setup "$kde_program" --list)" gnome-keyring ||
    fail "where only a KDE program brought KWallet's daemon, make run's set-up brings no Secret Service"

# 9. A KDE Plasma machine where an earlier version's make test had installed
#    gnome-keyring and left its and gcr's login units on (as their packages
#    enable them; KWallet's login part stands for Plasma): the README's line,
#    run as it says, switches them off for every user, and what KWallet starts
#    stays as it was. Its systemctl works on the state's root folder.
readme_line=$(sed -n 's/^    \(\(sudo \)\{0,1\}systemctl --global disable .*\)$/\1/p' "$src/README.md")
[[ -n $readme_line && $(wc -l <<<"$readme_line") == 1 ]] ||
    fail "the README gives no one line that switches off what an earlier version's test set-up left on"
earlier=$(make_state earlier-kde gnome-keyring libpam-kwallet5)
units=(gnome-keyring-daemon.service gnome-keyring-daemon.socket gcr-ssh-agent.service gcr-ssh-agent.socket)
login_is "$earlier" "as an earlier version left KDE Plasma" on "${units[@]}" pam_kwallet_init.desktop
mkdir -p "$work/readme-bin"
printf '#!/bin/sh\nexec %s --root="${PARLEN_TEST_ROOT:?}" "$@"\n' "$(command -v systemctl)" >"$work/readme-bin/systemctl"
chmod +x "$work/readme-bin/systemctl"
out=$(PATH="$work/readme-bin:$work/bin:$PATH" PARLEN_TEST_ROOT="$earlier/root" bash -euc "$readme_line" 2>&1) ||
    fail "the README's line failed: $readme_line"$'\n'"$out"
login_is "$earlier" "after the README's line on KDE Plasma" off "${units[@]}" on pam_kwallet_init.desktop

echo "setup-deps.sh: removes nothing (gdb-minimal, PipeWire and emacs-nox kept, fuse's conflict named and nothing installed);" \
     "make run installs $(wc -l <<<"$desktop_run") packages, none only for the tests; make test $(wc -l <<<"$test_list")," \
     "whose tools start at no login"
