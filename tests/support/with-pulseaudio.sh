#!/usr/bin/env bash
# Runs the program given as the first argument (with the rest as its
# arguments) against a private PulseAudio server with a virtual microphone:
#   mic_sink     a null sink: whatever is played into it ...
#   virtual_mic  ... is what this source (the default input) records.
# PULSE_SERVER points the program at the private server, so it works whatever
# XDG_RUNTIME_DIR the program sets itself. Everything started here stops at the end.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/scratch-cleanup.sh"

if [[ $# -lt 1 ]]; then
    echo "usage: $0 <program> [arguments...]" >&2
    exit 2
fi
for tool in pulseaudio pactl parec paplay; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$0: $tool is not installed" >&2
        exit 1
    fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/parlen-pulse-XXXXXX")
mkdir -m 700 "$scratch/home" "$scratch/runtime"
server_pid=""
keeper_pid=""
cleanup() {
    for pid in $keeper_pid $server_pid; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $keeper_pid $server_pid; do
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

pulseaudio --daemonize=no --system=no --exit-idle-time=-1 --use-pid-file=no -n \
    --log-target=stderr \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$scratch/runtime/native" \
    --load="module-null-sink sink_name=mic_sink" \
    --load="module-remap-source master=mic_sink.monitor source_name=virtual_mic" \
    >"$scratch/pulseaudio.log" 2>&1 &
server_pid=$!
ready=""
for ((i = 0; i < 300; i++)); do
    kill -0 "$server_pid" 2>/dev/null || break
    if pactl info >/dev/null 2>&1; then
        ready=1
        break
    fi
    sleep 0.1
done
if [[ -z $ready ]]; then
    echo "$0: PulseAudio did not start" >&2
    cat "$scratch/pulseaudio.log" >&2 || true
    exit 1
fi
pactl set-default-source virtual_mic
pactl set-default-sink mic_sink

# A null sink with no listener renders up to two seconds ahead in one block;
# a recording that starts then gets nothing until the sink reaches that point.
# A steady low-latency listener keeps the sink rendering in small steps, as a
# sound card would, so captures get their samples from the first moment.
parec --device=virtual_mic --latency-msec=20 >/dev/null 2>&1 &
keeper_pid=$!

export PARLEN_TEST_PULSE_SINK=mic_sink PARLEN_TEST_PULSE_SOURCE=virtual_mic
status=0
"$@" || status=$?
if [[ $status -ne 0 ]]; then
    echo "--- PulseAudio log" >&2
    tail -n 30 "$scratch/pulseaudio.log" >&2 || true
fi
exit $status
