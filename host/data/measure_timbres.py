#!/usr/bin/env python3
"""Measures the harmonic spectra the default bank's measured timbres are built from, and (with
--programs) the loudness and decay of every General MIDI program its levels and envelopes follow.

Each measured timbre is taken from one General MIDI program of FluidR3_GM, played by FluidSynth
(the renderer the bank's fidelity is measured against) at each root key the bank stores, velocity
100, effects off, at 22050 Hz. Over 0.25 to 0.75 s into the note, through a Hann window, the
amplitude of harmonic h is the largest spectrum bin within 3 % of h times the key's frequency
(SoundFont samples are tuned to a few cents); the harmonics of a note are scaled so that the
strongest is 1, and those at or above 98 % of the Nyquist frequency are left out.

    host/data/measure_timbres.py [--programs] [--soundfont SF2] [--check FILE | -o FILE]

Writes the table (default: standard output): one line per timbre and root key, "NAME ROOT" and
the amplitudes of harmonics 1, 2, ... Lines starting with # are comments.

With --programs, every program 0..127 is played the same way at each root key, and each line is
"PROGRAM ROOT LOUDNESS DECAY": the note's mean power over its first second in dB (full scale 0),
and the length in milliseconds of the straight fade to silence (the bank's plucked envelope) whose
power falls as much from the note's first 0.2 s to its 0.6..1.0 s as the note's does, or 0 when
it falls by less than 0.5 dB; "- -" for a note that stays silent (a key outside the instrument).
Then each percussion key 35..81, as "drum KEY LOUDNESS 0".

--check FILE compares a committed table with a fresh measurement, to within 0.002 per amplitude
(0.1 dB and 2 % for --programs), and exits 1 if they differ, 77 if the measurement cannot be made
here (no fluidsynth, numpy or SoundFont).
Needs: fluidsynth, fluid-soundfont-gm, python3-numpy (Debian).
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

# Timbre (as the bank names it) and the program it is measured from. The bank's other timbres
# (piano, mallet, bell, square, bass, synth bass, nylon guitar, harp, sine) keep their formulas,
# which measure closer to the reference in real songs than their measured spectra do.
PROGRAMS = [("epiano", 4), ("harpsi", 6), ("organ", 16), ("reed", 21), ("steel", 25), ("drive", 29),
            ("strings", 48), ("brass", 56), ("sax", 65), ("clarinet", 71), ("dblreed", 68), ("flute", 73),
            ("saw", 81), ("pad", 88), ("choir", 52), ("violin", 40), ("slap", 36)]
ROOTS = [36, 50, 64, 78, 92]
DRUM_KEYS = range(35, 82)
RATE = 22050
NOTE_S, GAP_S = 1.5, 0.5
WINDOW_S = (0.25, 0.75)
TOLERANCE = 0.002
SKIP = 77


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)


def scale_file(programs, drums=False):
    """A format-0 MIDI file: each program, then each root key held NOTE_S with GAP_S after it; then,
    with drums, each percussion key 35..81 the same way on channel 10."""
    ticks = 480  # per quarter note at 120 bpm: 960 ticks a second
    ev = bytearray(b"\x00\xff\x51\x03\x07\xa1\x20")
    delta = 0
    for program in programs:
        ev += vlq(delta) + bytes([0xC0, program])
        delta = 0
        for root in ROOTS:
            ev += vlq(delta) + bytes([0x90, root, 100])
            ev += vlq(int(NOTE_S * 960)) + bytes([0x80, root, 0])
            delta = int(GAP_S * 960)
    for key in DRUM_KEYS if drums else []:
        ev += vlq(delta) + bytes([0x99, key, 100])
        ev += vlq(int(NOTE_S * 960)) + bytes([0x89, key, 0])
        delta = int(GAP_S * 960)
    ev += vlq(delta) + b"\xff\x2f\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, ticks) + b"MTrk" + struct.pack(">I", len(ev)) + bytes(ev)


def render(soundfont, programs, drums=False):
    """The scales of `programs` (and the drums), played by FluidSynth: mono samples, full scale 1."""
    import numpy as np
    with tempfile.TemporaryDirectory() as tmp:
        mid, wav = os.path.join(tmp, "scales.mid"), os.path.join(tmp, "scales.wav")
        with open(mid, "wb") as f:
            f.write(scale_file(programs, drums))
        subprocess.run(["fluidsynth", "-ni", "-q", "-r", str(RATE), "-R", "0", "-C", "0", "-F", wav, soundfont, mid],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with wave.open(wav) as w:
            channels, frames = w.getnchannels(), w.readframes(w.getnframes())
        return np.frombuffer(frames, dtype="<i2").astype(float).reshape(-1, channels).mean(axis=1) / 32768


def measure(soundfont):
    import numpy as np
    pcm = render(soundfont, [program for _, program in PROGRAMS])
    table = []
    note = 0
    for name, _ in PROGRAMS:
        for root in ROOTS:
            start = note * (NOTE_S + GAP_S)
            note += 1
            seg = pcm[int((start + WINDOW_S[0]) * RATE):int((start + WINDOW_S[1]) * RATE)]
            spectrum = np.abs(np.fft.rfft(seg * np.hanning(len(seg))))
            freqs = np.fft.rfftfreq(len(seg), 1 / RATE)
            f0 = 440.0 * 2 ** ((root - 69) / 12)
            amps = []
            h = 1
            while h * f0 < RATE / 2 * 0.98 and h <= 80:
                near = (freqs >= h * f0 * 0.97) & (freqs <= h * f0 * 1.03)
                amps.append(float(spectrum[near].max()) if near.any() else 0.0)
                h += 1
            top = max(amps) if amps and max(amps) > 0 else 1.0
            table.append((name, root, [a / top for a in amps]))
    return table


SILENT_DB = -75.0  # a note below this mean power is taken as no note
FALL_WINDOWS = ((0.0, 0.2), (0.6, 1.0))  # seconds into the note


def fade_fall_db(length_s):
    """How much the power of a straight fade to silence over length_s falls between the windows."""
    import numpy as np
    t = np.arange(0, 1.0, 1 / 4000)
    power = np.clip(1 - t / length_s, 0, None) ** 2
    (a0, a1), (b0, b1) = FALL_WINDOWS
    early, late = power[(t >= a0) & (t < a1)].mean(), power[(t >= b0) & (t < b1)].mean()
    return 10 * np.log10(early / late) if late > 0 else float("inf")


def measure_programs(soundfont):
    import numpy as np
    pcm = render(soundfont, range(128), drums=True)
    lengths = np.exp(np.linspace(np.log(0.05), np.log(60.0), 3000))  # seconds: falls decrease
    falls = np.array([fade_fall_db(x) for x in lengths])
    table = []
    note = 0
    for program in range(128):
        for root in ROOTS:
            start = int(note * (NOTE_S + GAP_S) * RATE)
            note += 1
            power = lambda a, b: float(np.mean(pcm[start + int(a * RATE):start + int(b * RATE)] ** 2))
            loudness = 10 * np.log10(power(0.0, 1.0) + 1e-20)
            if loudness < SILENT_DB:
                table.append((program, root, None, None))
                continue
            (a0, a1), (b0, b1) = FALL_WINDOWS
            fall = 10 * np.log10(power(a0, a1) / max(power(b0, b1), 1e-20))
            decay = 0 if fall < 0.5 else int(round(1000 * lengths[np.argmin(np.abs(falls - fall))]))
            table.append((program, root, loudness, decay))
    for key in DRUM_KEYS:
        start = int(note * (NOTE_S + GAP_S) * RATE)
        note += 1
        loudness = 10 * np.log10(float(np.mean(pcm[start:start + RATE] ** 2)) + 1e-20)
        table.append(("drum", key, None if loudness < SILENT_DB else loudness, 0))
    return table


def format_programs(table, soundfont):
    lines = [f"# Loudness (dB) and decay (ms of a straight fade) of every program of {os.path.basename(soundfont)}",
             "# played by FluidSynth (host/data/measure_timbres.py --programs writes this file): PROGRAM ROOT DB MS"]
    for program, root, loudness, decay in table:
        lines.append(f"{program} {root} - -" if loudness is None else f"{program} {root} {loudness:.2f} {decay}")
    return "\n".join(lines) + "\n"


def programs_differ(committed, fresh):
    """The (program, root) keys whose values differ beyond the check's tolerance."""
    def close(x, y):
        if x == ["-", "-"] or y == ["-", "-"]:
            return x == y
        (lx, dx), (ly, dy) = (float(v) for v in x), (float(v) for v in y)
        return abs(lx - ly) <= 0.1 and abs(dx - dy) <= 0.02 * max(dx, dy)
    return [k for k in fresh if k not in committed or not close(committed[k], fresh[k])] + \
        [k for k in committed if k not in fresh]


def format_table(table, soundfont):
    lines = [f"# Harmonic amplitudes of the default bank's measured timbres, from {os.path.basename(soundfont)}",
             "# played by FluidSynth (host/data/measure_timbres.py writes this file): NAME ROOT a1 a2 ..."]
    for name, root, amps in table:
        lines.append(f"{name} {root} " + " ".join(f"{a:.4f}" for a in amps))
    return "\n".join(lines) + "\n"


def parse_table(text, numbers=True):
    rows = {}
    for line in text.splitlines():
        if line.strip() and not line.startswith("#"):
            name, root, *values = line.split()
            rows[name, int(root)] = [float(a) for a in values] if numbers else values
    return rows


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--soundfont", default="/usr/share/sounds/sf2/FluidR3_GM.sf2")
    p.add_argument("--programs", action="store_true", help="measure every program's loudness and decay")
    p.add_argument("--check", metavar="FILE", help="compare FILE with a fresh measurement")
    p.add_argument("-o", "--output", metavar="FILE", help="write the table to FILE")
    a = p.parse_args()
    try:
        import numpy  # noqa: F401
    except ImportError:
        print("measure_timbres: needs numpy (apt-get install python3-numpy)", file=sys.stderr)
        return SKIP
    if shutil.which("fluidsynth") is None or not os.path.exists(a.soundfont):
        print(f"measure_timbres: needs fluidsynth and {a.soundfont} (apt-get install fluidsynth fluid-soundfont-gm)",
              file=sys.stderr)
        return SKIP
    if a.programs:
        text = format_programs(measure_programs(a.soundfont), a.soundfont)
    else:
        text = format_table(measure(a.soundfont), a.soundfont)
    if a.check:
        with open(a.check) as f:
            committed = parse_table(f.read(), numbers=not a.programs)
        fresh = parse_table(text, numbers=not a.programs)
        if a.programs:
            bad = programs_differ(committed, fresh)
        else:
            bad = [k for k in fresh if k not in committed or len(committed[k]) != len(fresh[k]) or
                   any(abs(x - y) > TOLERANCE for x, y in zip(committed[k], fresh[k]))]
            bad += [k for k in committed if k not in fresh]
        for name, root in bad:
            print(f"measure_timbres: {a.check}: {name} at root {root} differs from the measurement", file=sys.stderr)
        return 1 if bad else 0
    if a.output:
        tmp = a.output + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, a.output)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
