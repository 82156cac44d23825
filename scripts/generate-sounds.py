#!/usr/bin/env python3
"""Generates the program's feedback sounds into resources/sounds/.

Every sound is synthesised here from sine partials with short envelopes, so
the files are our own and can be rebuilt at any time:

    python3 scripts/generate-sounds.py

The output is 16-bit mono PCM WAV at 44.1 kHz, deterministic byte for byte.
"""
import math
import os
import struct
import wave

RATE = 44100
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "sounds")


def note(freq, length, amp=0.5, attack=0.004, decay=8.0, partials=((1, 1.0),), glide=0.0, vibrato=0.0):
    """One tone: sine partials (multiple, weight), an exponential decay and a
    short linear attack; `glide` bends the pitch by that factor over the note."""
    n = int(RATE * length)
    out = []
    phase = [0.0] * len(partials)
    for i in range(n):
        t = i / RATE
        env = math.exp(-decay * t) * min(1.0, t / attack if attack > 0 else 1.0)
        # The last 5 ms fade out, so no note ends with a click.
        env *= min(1.0, (n - i) / (0.005 * RATE))
        f = freq * (1.0 + glide * t / length) * (1.0 + vibrato * math.sin(2 * math.pi * 6 * t))
        v = 0.0
        for k, (mult, weight) in enumerate(partials):
            phase[k] += 2 * math.pi * f * mult / RATE
            v += weight * math.sin(phase[k])
        out.append(amp * env * v / sum(w for _, w in partials))
    return out


def silence(length):
    return [0.0] * int(RATE * length)


def mix(*tracks):
    """Adds tracks given as (start seconds, samples)."""
    end = max(int(start * RATE) + len(samples) for start, samples in tracks)
    out = [0.0] * end
    for start, samples in tracks:
        offset = int(start * RATE)
        for i, v in enumerate(samples):
            out[offset + i] += v
    return out


def write(name, samples):
    peak = max(abs(v) for v in samples) or 1.0
    scale = min(1.0, 0.89 / peak)  # about -1 dBFS at most
    frames = b"".join(struct.pack("<h", int(round(v * scale * 32767))) for v in samples)
    path = os.path.join(OUT, name + ".wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(frames)
    print(f"{path}: {len(samples) / RATE:.2f} s")


BELL = ((1, 1.0), (2.76, 0.35), (5.4, 0.12))
GLASS = ((1, 1.0), (2.0, 0.3), (3.0, 0.12), (4.2, 0.06))
REED = ((1, 1.0), (2, 0.5), (3, 0.33), (4, 0.25), (5, 0.2))


def main():
    os.makedirs(OUT, exist_ok=True)
    # Start: a light, rising tick.
    write("start", note(1568, 0.12, decay=30, partials=BELL, glide=0.12))
    # Stop: a soft, falling pop.
    write("stop", note(700, 0.10, decay=38, partials=((1, 1.0), (2, 0.2)), glide=-0.35))
    # Success: a bright three-note glass chime.
    write("success", mix((0.0, note(1047, 0.45, decay=7, partials=GLASS)),
                         (0.07, note(1319, 0.40, decay=7, partials=GLASS)),
                         (0.14, note(1568, 0.40, decay=6, partials=GLASS))))
    # Error: two low, hollow pulses.
    write("error", mix((0.0, note(196, 0.16, decay=10, partials=REED, amp=0.6)),
                       (0.18, note(185, 0.22, decay=9, partials=REED, amp=0.6))))
    # Preset changed: three short signal beeps.
    beep = note(988, 0.06, decay=6, attack=0.003)
    write("preset-changed", mix((0.0, beep), (0.10, beep), (0.20, note(988, 0.12, decay=6, attack=0.003))))
    # Command mode: a sonar-like ping with a long tail.
    write("command-mode", note(523, 0.7, decay=5, partials=((1, 1.0), (2.0, 0.15), (3.0, 0.05)), vibrato=0.004))
    # Milestone: a short rising fanfare.
    write("milestone", mix((0.0, note(784, 0.16, decay=6, partials=GLASS)),
                           (0.12, note(988, 0.16, decay=6, partials=GLASS)),
                           (0.24, note(1175, 0.16, decay=6, partials=GLASS)),
                           (0.36, note(1568, 0.55, decay=4, partials=GLASS))))


if __name__ == "__main__":
    main()
