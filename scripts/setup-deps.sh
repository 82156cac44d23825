#!/usr/bin/env bash
# Installs the Debian packages the project needs that are not installed yet.
# Idempotent and silent when nothing is missing.
#   scripts/setup-deps.sh           what building and running Parlen need (make run)
#   scripts/setup-deps.sh package   and what making its Debian package needs (make package)
#   scripts/setup-deps.sh test      and what the tests use (make test, test-fast, test-asan, bench)
#   scripts/setup-deps.sh fuzz      building and running, and clang with libFuzzer (make fuzz)
#   scripts/setup-deps.sh lint      the tests' set, and clang-tidy / clang-format (make lint)
# Before the mode:
#   --list      print the packages the mode needs, one a line; install nothing
# It never removes, replaces or downgrades an installed package: apt-get is
# first asked what it would do (-s), and where it would remove something the
# script names the conflict and stops, having changed nothing; the install
# itself runs with --no-remove. A tool the tests can do without (the graphical
# Emacs) is left out where it would replace an installed package, and the
# tests that need it are skipped. An installed library may be upgraded to the
# version a new -dev package of it needs, as the system's own updates would.
# Nothing the tools it newly installs would start at a login starts there
# (see keep_out_of_login below).
# The package state is apt's own (APT_CONFIG can point apt, and so this
# script, at another one: tests/build/setup-deps-keeps-installed-packages.sh does).
set -euo pipefail

action=install
if [[ ${1:-} == --list ]]; then
    action=list
    shift
fi
mode=${1:-run}
case "$mode" in
    run | package | test | fuzz | lint) ;;
    *) echo "usage: $0 [--list] [package | test | fuzz | lint]" >&2; exit 2 ;;
esac

# Building Parlen: the compiler and build tools, Qt and the libraries it links.
build=(
    build-essential cmake ninja-build ccache pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-multimedia-dev qt6-svg-dev
    qtkeychain-qt6-dev qcoro-qt6-dev
    libssl-dev libopenblas-dev libarchive-dev
    libavcodec-dev libavformat-dev libswresample-dev libavutil-dev
    libx11-dev libxi-dev libxtst-dev libxcb-xinput-dev libxcb-xtest0-dev libxcb-keysyms1-dev libxcb-res0-dev
    libsm-dev libice-dev
    libatspi2.0-dev libglib2.0-dev libgl-dev
    libwayland-dev libwayland-bin libxkbcommon-dev
)
# Running it: Qt's platform (X11 and Wayland), SVG and multimedia plugins and
# its translations, a session bus, the accessibility bus, the desktop portal
# and a font; and a Secret Service for the passwords (below).
run=(
    qt6-qpa-plugins qt6-wayland libqt6svg6 libqt6multimedia6 qt6-translations-l10n
    dbus at-spi2-core xdg-desktop-portal fonts-dejavu-core
)
# Without a display scripts/run.sh starts Parlen on a private X server with a
# window manager (xdpyinfo tells when the server is up).
headless=(xvfb openbox x11-utils)
# The Debian package: dpkg-shlibdeps names the libraries it depends on, and
# CPack finds the binaries with `file`.
package=(dpkg-dev file)
# Only the tests (and the benchmarks, and scripts/check-package.sh after
# make package): GoogleTest and Google Benchmark, the X servers, compositors,
# portals, terminals, Emacs (whose paste is not Ctrl+V), a clipboard program and
# tools the desktop tests drive, the sound tools, a WebDAV server, libfaketime
# and gdb (for the stacks of a program that stopped answering, which
# gdb-minimal's gdb prints as well: KDE Plasma installs it, and it conflicts
# with gdb). The sound server is chosen below.
tests=(
    libgtest-dev libgmock-dev libbenchmark-dev libxcb-xfixes0-dev
    xvfb openbox x11-utils x11-apps xdotool xclip tigervnc-standalone-server tigervnc-viewer autocutsel
    "gdb|gdb-minimal"
    dbus-x11 gnome-keyring gir1.2-atspi-2.0
    xterm sakura foot gnome-terminal tint2 emacs-gtk
    python3-dbus python3-gi gir1.2-gtk-3.0 gir1.2-gtklayershell-0.1
    pulseaudio-utils espeak-ng sox
    apache2-bin apache2-utils media-types libfaketime
    sway xwayland wtype wl-clipboard
    kwin-wayland xdg-desktop-portal-kde qtwayland5
    mutter xdg-desktop-portal-gnome xdg-desktop-portal-gtk
    appstream desktop-file-utils
    xfce4-clipman
)

# The package state apt reads, for dpkg-query too.
eval "$(apt-config shell status_file Dir::State::status/f)"
admindir=$(dirname "${status_file:-/var/lib/dpkg/status}")

# The packages installed (held ones too).
declare -A is_installed=()
while IFS=$'\t' read -r name status; do
    [[ $status == *" ok installed" ]] && is_installed[$name]=1
done < <(dpkg-query --admindir="$admindir" -W -f='${Package}\t${Status}\n' 2>/dev/null || true)
installed() { [[ -n ${is_installed[$1]:-} ]]; }

# The Secret Service Parlen keeps the passwords in: the desktop's own, else
# gnome-keyring. KWallet is the desktop's where its daemon (kwalletd5, package
# libkf5wallet-bin, which serves the Secret Service) is there with what starts
# it at a login: KDE Plasma's session, KWallet's PAM module, or the wallet
# manager the user installed. KDE programs bring the daemon too (kio needs
# it), to desktops that never start it: there it serves nothing.
kwallet_serves() {
    installed libkf5wallet-bin && { installed plasma-workspace || installed libpam-kwallet5 || installed kwalletmanager; }
}
if kwallet_serves; then
    run+=(libkf5wallet-bin)
else
    run+=("gnome-keyring|keepassxc")
fi

# What apt would do to install the packages named: its -s lines, or its
# errors (and a non-zero status).
simulate() {
    apt-get -s -o Debug::NoLocking=1 install --no-install-recommends "$@" 2>&1
}

# The tests' private sound server speaks PulseAudio's protocol. Where the
# system's sound server is PipeWire (pipewire-pulse, or pipewire-audio or
# pipewire-alsa, which conflict with PulseAudio's package), or where PulseAudio
# cannot be installed without removing something, the tests run a private
# PipeWire with WirePlumber and PipeWire's PulseAudio module (the daemon's own
# package has it: pipewire-pulse, which would serve every login, is not
# needed); else, as on a fresh Debian 12 with no sound server, a private
# PulseAudio. Empty where only apt can tell.
installed_sound_server() {
    if installed pulseaudio; then
        echo pulseaudio
        return
    fi
    local p
    for p in pipewire-pulse pipewire-audio pipewire-alsa; do
        if installed "$p"; then
            echo pipewire
            return
        fi
    done
}
sound_packages() {
    local server=$1
    if [[ -z $server ]]; then
        local plan
        server=pipewire
        if plan=$(simulate pulseaudio) && ! grep -q '^Remv ' <<<"$plan"; then
            server=pulseaudio
        fi
    fi
    if [[ $server == pulseaudio ]]; then
        echo pulseaudio
    else
        echo pipewire wireplumber
    fi
}

packages=()
case "$mode" in
    package) packages+=("${package[@]}") ;;
    test | lint) packages+=("${headless[@]}" "${tests[@]}") ;;
esac
if [[ $mode == run || $mode == package ]] && [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
    packages+=("${headless[@]}")
fi
if [[ $mode == fuzz ]]; then
    # clang, its libFuzzer and sanitizer runtimes, and llvm-symbolizer for readable reports.
    packages+=(clang libclang-rt-dev llvm)
fi
if [[ $mode == lint ]]; then
    packages+=(clang-tidy clang-format)
fi

# needed: each package once; of alternatives (a|b) the first, unless one is
# installed. missing: those of them not installed.
needed=()
missing=()
declare -A seen=()
add() {
    local entry choice chosen
    local -a choices
    for entry in "$@"; do
        IFS='|' read -r -a choices <<<"$entry"
        chosen=${choices[0]}
        for choice in "${choices[@]}"; do
            if installed "$choice"; then
                chosen=$choice
                break
            fi
        done
        [[ -n ${seen[$chosen]:-} ]] && continue
        seen[$chosen]=1
        needed+=("$chosen")
        installed "$chosen" || missing+=("$chosen")
    done
}
add "${build[@]}" "${run[@]}"
# What building and running Parlen need, of what is missing: the rest only
# serves the tests and other tools.
run_missing=("${missing[@]}")
add "${packages[@]}"
sound=""
sound_known=1
if [[ $mode == test || $mode == lint ]]; then
    sound=$(installed_sound_server)
    if [[ -n $sound ]]; then
        read -r -a sound_list <<<"$(sound_packages "$sound")"
        add "${sound_list[@]}"
    else
        sound_known=0
    fi
fi

# Names, one a line, of the packages on the plan's lines of a kind (Inst, Remv).
planned() { awk -v kind="$1" '$1 == kind { print $2 }' <<<"$plan"; }

# Why apt would remove what it would: each pair of a package to be installed
# and an installed one where one conflicts with (or breaks) the other, or
# with something the other provides. Read from the packages' own fields. A
# package that comes only because others need it is named with those of the
# packages asked for (the arguments) that need it, through any others.
conflicts() {
    local -a removed=() coming=()
    mapfile -t removed < <(planned Remv)
    mapfile -t coming < <(awk '$1 == "Inst" { v = ($3 ~ /^\[/) ? $4 : $3; gsub(/[()]/, "", v); print $2 "=" v }' <<<"$plan")
    {
        dpkg-query --admindir="$admindir" -W \
            -f='Package: ${Package}\nProvides: ${Provides}\nConflicts: ${Conflicts}\nBreaks: ${Breaks}\nSide: installed\n\n' \
            "${removed[@]}" 2>/dev/null || true
        if [[ ${#coming[@]} -gt 0 ]]; then
            apt-cache show "${coming[@]}" 2>/dev/null | awk -v RS= -v ORS='\n\n' '{ print $0 "\nSide: new" }' || true
        fi
    } | awk -v RS= -F'\n' -v wanted=" $* " '
        function names(text, list,   n, parts, i, name) {
            n = split(text, parts, /[,|]/)
            for (i = 1; i <= n; i++) {
                name = parts[i]
                sub(/\(.*/, "", name); sub(/:[a-z0-9]+ *$/, "", name); gsub(/[ \t]/, "", name)
                if (name != "") list = list " " name " "
            }
            return list
        }
        # Those of the packages asked for that need new package c, directly or through other new ones.
        function needers(c,   queue, head, tail, done, found, x, j, k, p) {
            queue[tail = 1] = c; done[c] = 1; found = ""
            for (head = 1; head <= tail; head++) {
                x = queue[head]
                for (j = 1; j <= count["new"]; j++) {
                    if (done[j]) continue
                    split(provides["new", x], p, " ")
                    for (k in p) if (index(deps[j], " " p[k] " ")) {
                        done[j] = 1
                        if (index(wanted, " " name["new", j] " ")) found = found (found == "" ? "" : ", ") name["new", j]
                        else queue[++tail] = j
                        break
                    }
                }
            }
            return found
        }
        {
            pkg = ""; side = ""; prov = ""; against = ""; needs = ""
            for (i = 1; i <= NF; i++) {
                if ($i ~ /^Package: /) pkg = substr($i, 10)
                else if ($i ~ /^Side: /) side = substr($i, 7)
                else if ($i ~ /^Provides: /) prov = names(substr($i, 11), "")
                else if ($i ~ /^(Conflicts|Breaks): /) against = names(substr($i, index($i, ":") + 2), against)
                else if ($i ~ /^(Pre-)?Depends: /) needs = names(substr($i, index($i, ":") + 2), needs)
            }
            if (pkg == "" || seen[side, pkg]++) next
            n = ++count[side]; name[side, n] = pkg; provides[side, n] = " " pkg " " prov; hits[side, n] = against
            if (side == "new") deps[n] = needs
        }
        END {
            for (a = 1; a <= count["new"]; a++)
                for (b = 1; b <= count["installed"]; b++) {
                    clash = 0
                    split(provides["installed", b], p, " ")
                    for (k in p) if (index(hits["new", a], " " p[k] " ")) clash = 1
                    split(provides["new", a], p, " ")
                    for (k in p) if (index(hits["installed", b], " " p[k] " ")) clash = 1
                    if (!clash) continue
                    by = index(wanted, " " name["new", a] " ") ? "" : needers(a)
                    print "  " name["new", a] (by == "" ? "" : " (needed by " by ")") " conflicts with the installed " name["installed", b]
                }
        }'
}

# Of the tests' tools, those the tests can do without: the cases that need
# one say that they were skipped, and why, where it is missing. Debian's
# graphical Emacs (for the Emacs cases) would replace a terminal Emacs
# (emacs-nox) the user has: where installing one would remove a package it is
# left out, and the rest installed. apt is asked with the lists it has; where
# it cannot tell yet (no lists), the package stays, and the plan below decides.
declare -A optional=([emacs-gtk]="the Emacs tests")
left_out=()
# Takes a package out of the needed and the missing ones.
leave_out() {
    local -a kept=()
    local p
    for p in "${needed[@]}"; do [[ $p == "$1" ]] || kept+=("$p"); done
    needed=("${kept[@]}")
    kept=()
    for p in "${missing[@]}"; do [[ $p == "$1" ]] || kept+=("$p"); done
    missing=("${kept[@]}")
}
for p in "${!optional[@]}"; do
    installed "$p" || [[ -z ${seen[$p]:-} ]] && continue
    plan=$(simulate "$p") && grep -q '^Remv ' <<<"$plan" || continue
    why=$(conflicts "$p" | sed 's/^ *//' | paste -sd ';' | sed 's/;/; /g')
    left_out+=("not installing $p (${why:-it would remove $(planned Remv | paste -sd ' ')}): ${optional[$p]} will say they were skipped")
    leave_out "$p"
done

if [[ $action == list ]]; then
    if [[ $sound_known == 0 ]]; then
        read -r -a sound_list <<<"$(sound_packages "")"
        add "${sound_list[@]}"
    fi
    printf '%s\n' "${needed[@]}"
    exit 0
fi
[[ ${#missing[@]} -eq 0 && $sound_known == 1 ]] && exit 0

# apt-get, and the changes to the login below, as root. sudo resets the
# environment: apt-get's own settings go on its command line.
as_root=()
if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
fi
apt_get=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)
"${apt_get[@]}" update -qq
# With the package lists fresh, apt can tell whether PulseAudio would fit.
if [[ $sound_known == 0 ]]; then
    read -r -a sound_list <<<"$(sound_packages "")"
    add "${sound_list[@]}"
fi

if ! plan=$(simulate "${missing[@]}"); then
    echo "setup: apt-get cannot install what is missing (${missing[*]}); nothing was changed:" >&2
    grep -E '^(E|W):|^ ' <<<"$plan" >&2 || echo "$plan" >&2
    exit 1
fi
removed=$(planned Remv | tr '\n' ' ')
downgraded=$(awk '$1 == "Inst" && $3 ~ /^\[/ { old = $3; new = $4; gsub(/[][()]/, "", old); gsub(/[()]/, "", new); print $2, old, new }' <<<"$plan" |
    while read -r name old new; do
        dpkg --compare-versions "$new" lt "$old" && echo -n "$name "
    done || true)
if [[ -n $removed || -n $downgraded ]]; then
    {
        echo "setup: nothing was installed: apt-get would change packages this system has."
        found=$(conflicts "${missing[@]}")
        [[ -n $found ]] && echo "$found"
        [[ -n $removed ]] && echo "  apt-get would remove: ${removed% }"
        [[ -n $downgraded ]] && echo "  apt-get would downgrade: ${downgraded% }"
        echo "  Needed and missing: ${missing[*]}"
        if [[ -n $found ]]; then
            replacing=$(awk '{ print $1 }' <<<"$found" | sort -u | tr '\n' ' ')
            echo "  To go on, install ${replacing% } yourself in place of what it conflicts with (apt-get install" \
                 "${replacing% } lists what it would remove and asks before it does), then run this again."
        else
            echo "  Install these some other way, or settle the conflict yourself, and run this again."
        fi
    } >&2
    exit 1
fi
upgraded=$(awk '$1 == "Inst" && $3 ~ /^\[/ { print $2 }' <<<"$plan" | tr '\n' ' ')

# The tools' own login services. Debian's packages enable their user units
# for every user, and some add an XDG autostart entry: gnome-keyring's would
# take the Secret Service from KWallet at the next KDE Plasma login, and
# PulseAudio's would become the sound server of a system that had none. The
# tests start what
# they use themselves, so of the packages this run newly installs, apart from
# what building and running Parlen need (whose keyring is the desktop's
# Secret Service where it has none), nothing is to start at a login: the user
# units they enabled are disabled again for all users (systemctl --global
# disable; deb-systemd-helper then leaves them disabled on upgrades), and the
# autostart entries they added get Hidden=true, the key that switches an entry
# off, as a local change to the package's conffile, which dpkg keeps on
# upgrades. Units and entries already there are left as they are.
tools=()
if [[ $mode != run ]]; then
    declare -A for_parlen=()
    for p in "${run_missing[@]}"; do for_parlen[$p]=1; done
    if [[ ${#run_missing[@]} -gt 0 ]]; then
        while read -r p; do for_parlen[$p]=1; done < <(simulate "${run_missing[@]}" | awk '$1 == "Inst" { print $2 }')
    fi
    while read -r p; do
        [[ -z ${for_parlen[$p]:-} ]] && tools+=("$p")
    done < <(awk '$1 == "Inst" && $3 !~ /^\[/ { print $2 }' <<<"$plan")
fi
eval "$(apt-config shell root Dir/d)"
root=${root%/}
user_units="$root/etc/systemd/user"
autostart="$root/etc/xdg/autostart"
# The enable links and autostart entries there are, one a line.
login_items() {
    find "$user_units" -type l 2>/dev/null || true
    find "$autostart" -maxdepth 1 -name '*.desktop' 2>/dev/null || true
}
before=$(login_items)
keep_out_of_login() {
    [[ ${#tools[@]} -gt 0 ]] || return 0
    local -A unit_of=() added=() listed=()
    local -a new_items=() units=() links=() entries=() hidden=() notes=()
    local path link unit
    while read -r path; do
        case "$path" in
            */systemd/user/*.*) unit_of[${path##*/}]=1 ;;
            /etc/xdg/autostart/*.desktop) [[ -e $root$path ]] && entries+=("$root$path") ;;
        esac
    done < <(dpkg-query --admindir="$admindir" -L "${tools[@]}" 2>/dev/null || true)
    mapfile -t new_items < <(comm -13 <(sort <<<"$before") <(login_items | sort))
    for link in "${new_items[@]}"; do
        added[$link]=1
        [[ $link == "$user_units"/* ]] || continue
        path=$(readlink "$link")
        for unit in "${path##*/}" "${link##*/}"; do
            [[ -n ${unit_of[$unit]:-} ]] || continue
            links+=("$link")
            [[ -n ${listed[$unit]:-} ]] || units+=("$unit")
            listed[$unit]=1
            break
        done
    done
    for path in "${entries[@]}"; do
        [[ -n ${added[$path]:-} ]] || continue
        grep -qx 'Hidden=true' "$path" && continue
        "${as_root[@]}" sed -i -e '/^Hidden=/d' -e '/^\[Desktop Entry\]/a Hidden=true' "$path"
        hidden+=("${path##*/}")
    done
    if [[ ${#units[@]} -gt 0 ]]; then
        mapfile -t units < <(printf '%s\n' "${units[@]}" | sort)
        if command -v systemctl >/dev/null; then
            local -a systemctl=(systemctl -q --global)
            [[ -n $root ]] && systemctl+=(--root="$root")
            "${as_root[@]}" "${systemctl[@]}" disable "${units[@]}"
        else
            # Without systemd's tools: what its disable removes.
            "${as_root[@]}" rm -f "${links[@]}"
        fi
        notes+=("user units ${units[*]} (systemctl --global enable one to have it start)")
    fi
    [[ ${#hidden[@]} -gt 0 ]] && notes+=("autostart entries ${hidden[*]} (Hidden=true in ${autostart#"$root"})")
    [[ ${#notes[@]} -gt 0 ]] || return 0
    local message="setup: the tests start their own, so these no longer start at login: ${notes[0]}"
    [[ ${#notes[@]} -gt 1 ]] && message+="; ${notes[1]}"
    echo "$message"
}

echo "setup: installing ${#missing[@]} missing package(s): ${missing[*]}"
[[ -n $upgraded ]] && echo "setup: upgrading for them: ${upgraded% }"
for note in "${left_out[@]}"; do
    echo "setup: $note"
done
status=0
"${apt_get[@]}" install -y -qq --no-install-recommends --no-remove "${missing[@]}" >/dev/null || status=$?
keep_out_of_login
exit "$status"
