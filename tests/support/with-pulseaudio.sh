#!/usr/bin/env bash
# Runs the program given as the first argument (with the rest as its
# arguments) against a private sound server with a virtual microphone:
#   mic_sink     a null sink: whatever is played into it ...
#   virtual_mic  ... is what this source (the default input) records.
# The server is PulseAudio where its daemon is installed. Where it is not (a
# desktop whose sound server is PipeWire, which PulseAudio's package conflicts
# with), it is a private PipeWire with its PulseAudio server (a second
# `pipewire` with PipeWire's pulse module, as pipewire-pulse runs it) and
# WirePlumber, with a configuration of their own that opens no sound card,
# Bluetooth device or D-Bus: the program and the tests speak PulseAudio's
# protocol to either (pactl, paplay, parec). PARLEN_TEST_SOUND_SERVER says
# which one runs ("pulseaudio" or "pipewire").
# PULSE_SERVER points the program at the private server, so it works whatever
# XDG_RUNTIME_DIR the program sets itself. Everything started here stops at the end.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/scratch-cleanup.sh"

if [[ $# -lt 1 ]]; then
    echo "usage: $0 <program> [arguments...]" >&2
    exit 2
fi
if command -v pulseaudio >/dev/null 2>&1; then
    server=pulseaudio
    daemons=(pulseaudio)
else
    server=pipewire
    daemons=(pipewire wireplumber pw-cli)
fi
for tool in "${daemons[@]}" pactl parec paplay; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$0: $tool is not installed (the tests need PulseAudio's daemon, or PipeWire and WirePlumber," \
             "and pulseaudio-utils: bash scripts/setup-deps.sh test)" >&2
        exit 1
    fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/parlen-pulse-XXXXXX")
mkdir -m 700 "$scratch/home" "$scratch/runtime"
server_pids=()
keeper_pid=""
cleanup() {
    for pid in $keeper_pid "${server_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $keeper_pid "${server_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    remove_scratch "$scratch"
}
trap cleanup EXIT
trap "exit 143" TERM INT HUP

export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
export PULSE_SERVER="unix:$scratch/runtime/native"
# Clients never start a server of their own.
printf 'autospawn = no\n' >"$scratch/client.conf"
export PULSE_CLIENTCONFIG="$scratch/client.conf"
log="$scratch/server.log"

fail() {
    echo "$0: $*" >&2
    tail -n 40 "$log" >&2 || true
    exit 1
}
# Waits until `$@` succeeds, for a generous while.
settle() {
    local i pid
    for ((i = 0; i < 300; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        for pid in "${server_pids[@]}"; do
            kill -0 "$pid" 2>/dev/null || return 1
        done
        sleep 0.1
    done
    return 1
}

start_pulseaudio() {
    pulseaudio --daemonize=no --system=no --exit-idle-time=-1 --use-pid-file=no -n \
        --log-target=stderr \
        --load="module-native-protocol-unix auth-anonymous=1 socket=$scratch/runtime/native" \
        --load="module-null-sink sink_name=mic_sink" \
        --load="module-remap-source master=mic_sink.monitor source_name=virtual_mic" \
        >"$log" 2>&1 &
    server_pids+=($!)
    settle pactl info || fail "PulseAudio did not start"
}

start_pipewire() {
    local conf="$scratch/pipewire" wireplumber="$scratch/config/wireplumber"
    mkdir -p "$conf" "$wireplumber/main.lua.d" "$wireplumber/bluetooth.lua.d" "$scratch/state"
    # The daemon: the graph, driven by its own clock (no sound card), and the
    # modules clients and WirePlumber use. No D-Bus, real-time or portal.
    # The graph runs in steps of 1024 samples (21 ms) whatever latency a
    # client asks for: smaller ones, without real-time scheduling, miss their
    # turn on a busy machine, and the recording gets gaps.
    cat >"$conf/pipewire.conf" <<EOF
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    link.max-buffers = 16
    support.dbus = false
    default.clock.rate = 48000
    default.clock.quantum = 1024
    default.clock.min-quantum = 1024
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name    = support.node.driver
            node.name       = Dummy-Driver
            node.group      = pipewire.dummy
            priority.driver = 20000
        }
    }
]
EOF
    # Its PulseAudio server, on the socket PULSE_SERVER names.
    cat >"$conf/pipewire-pulse.conf" <<EOF
context.properties = {
    support.dbus = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse }
]
pulse.properties = {
    server.address = [ "unix:$scratch/runtime/native" ]
}
EOF
    # WirePlumber (0.4) reads its Lua settings from XDG_CONFIG_HOME before the
    # system's, a file there replacing the system's of the same name: what it
    # switches on is only the default-device and stream bookkeeping and the
    # linking policy, not the sound cards, cameras, Bluetooth, or the portal
    # (which needs a session bus).
    cat >"$wireplumber/main.lua.d/90-enable-all.lua" <<'EOF'
load_module("metadata")
default_access.properties["enable-flatpak-portal"] = false
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
EOF
    : >"$wireplumber/bluetooth.lua.d/90-enable-all.lua"

    # The daemons get the private folders and no display or session bus (a
    # socket that does not exist), whatever the program's own are.
    local environment=(env -u DISPLAY -u WAYLAND_DISPLAY -u PIPEWIRE_REMOTE -u PIPEWIRE_CONFIG_DIR
                       -u PIPEWIRE_CONFIG_NAME -u PIPEWIRE_CONFIG_PREFIX -u WIREPLUMBER_CONFIG_DIR
                       -u WIREPLUMBER_DATA_DIR -u WIREPLUMBER_MODULE_DIR -u PIPEWIRE_LATENCY -u PIPEWIRE_PROPS
                       PIPEWIRE_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/config"
                       XDG_STATE_HOME="$scratch/state" DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus")
    "${environment[@]}" pipewire -c "$conf/pipewire.conf" >>"$log" 2>&1 &
    server_pids+=($!)
    # WirePlumber gives up where the daemon does not answer yet.
    settle "${environment[@]}" pw-cli info 0 || fail "PipeWire did not start"
    "${environment[@]}" wireplumber >>"$log" 2>&1 &
    server_pids+=($!)
    "${environment[@]}" pipewire -c "$conf/pipewire-pulse.conf" >>"$log" 2>&1 &
    server_pids+=($!)
    settle pactl info || fail "PipeWire's PulseAudio server did not start"
    # One channel end to end: a mono fixture is recorded at the level it was
    # played (PipeWire sums the channels of a stereo source into a mono capture).
    pactl load-module module-null-sink sink_name=mic_sink channels=1 channel_map=mono >/dev/null ||
        fail "cannot make the null sink"
    pactl load-module module-remap-source master=mic_sink.monitor source_name=virtual_mic \
        channels=1 channel_map=mono >/dev/null || fail "cannot make the virtual microphone"
    # WirePlumber links the microphone's capture to the sink's monitor; until
    # then nothing played would be heard.
    local monitor
    monitor=$(pactl list short sources | awk '$2 == "mic_sink.monitor" { print $1 }')
    linked() { pactl list short source-outputs | awk -v m="$monitor" '$2 == m { found = 1 } END { exit !found }'; }
    settle linked || fail "WirePlumber did not link the virtual microphone to mic_sink"
}

"start_$server"
# Defaults are kept by WirePlumber under PipeWire: it may take a moment to take them.
is_default() { pactl set-default-source virtual_mic && pactl set-default-sink mic_sink &&
               [[ $(pactl get-default-source) == virtual_mic && $(pactl get-default-sink) == mic_sink ]]; }
settle is_default || fail "virtual_mic and mic_sink did not become the defaults"

# A null sink with no listener renders up to two seconds ahead in one block;
# a recording that starts then gets nothing until the sink reaches that point.
# A steady low-latency listener keeps the sink rendering in small steps, as a
# sound card would, so captures get their samples from the first moment.
parec --device=virtual_mic --latency-msec=20 >/dev/null 2>&1 &
keeper_pid=$!

export PARLEN_TEST_PULSE_SINK=mic_sink PARLEN_TEST_PULSE_SOURCE=virtual_mic PARLEN_TEST_SOUND_SERVER=$server
status=0
"$@" || status=$?
if [[ $status -ne 0 ]]; then
    echo "--- sound server ($server) log" >&2
    tail -n 30 "$log" >&2 || true
fi
exit $status
