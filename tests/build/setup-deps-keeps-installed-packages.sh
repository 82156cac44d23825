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

# A state where the packages named, and what they need, are installed.
make_state() {
    local state="$work/state-$1"
    shift
    mkdir -p "$state"
    : >"$state/status"
    apt_config "$state"
    if [[ $# -gt 0 ]]; then
        local -a closure
        mapfile -t closure < <(APT_CONFIG="$state/apt.conf" apt-get -s install --no-install-recommends "$@" |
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

# Runs the script in a state; its apt-get calls other than -s go to $state/calls.
mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<EOF
#!/usr/bin/env bash
for argument in "\$@"; do
    [[ \$argument == -s ]] && exec "$real_apt_get" "\$@"
done
echo "apt-get \$*" >>"\$PARLEN_APT_CALLS"
EOF
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/apt-get" "$work/bin/sudo"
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

# 1. Debian 12's GNOME: PipeWire is the sound server (pipewire-audio, which
#    conflicts with PulseAudio's package). And a tool the tests need conflicts
#    with an installed package: gdb with gdb-minimal.
#    make test's set-up names that conflict and installs nothing; PipeWire is
#    kept (the tests get its daemons, not PulseAudio). make run's set-up needs
#    nothing that conflicts: it installs, with --no-remove.
desktop=$(make_state desktop pipewire-audio gdb-minimal)
status=0
out=$(run_setup "$desktop" test 2>&1) || status=$?
[[ $status -ne 0 ]] || fail "setup-deps.sh test went on although gdb conflicts with the installed gdb-minimal:"$'\n'"$out"
grep -q ' install ' "$desktop/calls" && fail "setup-deps.sh test ran an install in spite of the conflict: $(cat "$desktop/calls")"
for text in "gdb conflicts with the installed gdb-minimal" "apt-get would remove: gdb-minimal"$'\n' "nothing was installed"; do
    grep -qF -- "$text" <<<"$out"$'\n' || fail "setup-deps.sh test does not say \"$text\":"$'\n'"$out"
done
grep -qE '(^|[ :])pulseaudio( |$)' <<<"$out" && fail "setup-deps.sh test wants PulseAudio where PipeWire serves:"$'\n'"$out"
list=$(run_setup "$desktop" --list test)
for p in pipewire wireplumber pulseaudio-utils; do
    has "$list" "$p" || fail "where PipeWire serves, the tests' list lacks $p"
done
has "$list" pulseaudio && fail "where PipeWire serves, the tests' list has pulseaudio"
out=$(run_setup "$desktop" run 2>&1) || fail "setup-deps.sh (make run) stopped on a conflict of the tests' own:"$'\n'"$out"
install=$(grep ' install ' "$desktop/calls" || true)
[[ $install == *" --no-remove "* ]] || fail "setup-deps.sh (make run) did not install with --no-remove: $(cat "$desktop/calls")"

# 2. No sound server installed (a fresh Debian 12, as CI's): PulseAudio.
fresh=$(make_state fresh)
test_list=$(run_setup "$fresh" --list test)
has "$test_list" pulseaudio || fail "on a fresh system the tests' list lacks pulseaudio"
has "$test_list" pipewire && fail "on a fresh system the tests' list has pipewire"

# 3. The lists: make run's and make package's hold no test-only tool, with a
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
echo "setup-deps.sh: removes nothing (PipeWire kept, a conflict named and nothing installed);" \
     "make run installs $(wc -l <<<"$desktop_run") packages, none only for the tests; make test $(wc -l <<<"$test_list")"
