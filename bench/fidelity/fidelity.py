#!/usr/bin/python3
"""fidelity.py - objective sound-fidelity comparison of MIDI renderers against a reference.

Judges renders side by side without ears: every render of a song is compared with the
reference render (REF = FluidSynth + FluidR3_GM, effects off) of the same song.

Needs Debian's python3-numpy, python3-scipy, python3-matplotlib and python3-mido; run it with
/usr/bin/python3. A driver script renders the songs first (see README.md); the subcommands are:

  excerpt IN.mid OUT.mid [--seconds S] [--channels C1,C2..]
      Write the first S seconds (default 61) of a song as a format-0 file at a fixed tempo (1 tick
      = 1/960 s), every note still sounding released at S, optionally only the channels listed
      (counted from 0); the renderers then all play the same short file.

  make-tests DIR
      Write the family test files: fam_pNNN.mid (a chromatic scale C2..C7, keys 36..96, on
      program NNN, channel 1, velocity 100, 0.5 s on + 0.25 s off per key) for the programs in
      FAMILY_PROGRAMS, fam_drums.mid (keys 35..81 on channel 10, one per second), and
      all_pNNN.mid for every program 0..127 (every third key of the same range, so 21 notes).

  songs --work W --out O --songs S1,S2.. --renderers R1,R2.. [--ref R] [--baseline B]
      Metrics per (renderer, song) from W/wav/<renderer>/<song>.wav; writes O/songs.csv and
      O/songs_summary.md (the means per renderer, worst songs, "within the baseline" counts).

  families --work W --out O --renderers R1,R2.. [--ref R] [--baseline B]
      Per-note comparison of the family test renders with REF; writes O/families.csv,
      O/families.md and O/families_spectra.png.

  programs --work W --out O --renderers R1,R2.. [--ref R] [--baseline B]
      The same comparison for every General MIDI program (all_pNNN.mid); writes O/programs.csv
      and O/programs.md (the means over the programs, how many are within the baseline's, and
      each renderer's ten programs furthest behind it).

  table --out O --renderers R1,R2.. [--baseline B] [--piano SONG] [--builtin R] [--import-r3 R]
      From O/songs.csv (and O/families.csv when present): the headline table (means over the
      songs) and the issue's targets, each marked met or not.

  spectrograms --work W --out O --song S --renderers R1,.. --start T --dur D --name N
      A stacked spectrogram figure (one panel per renderer) of a stretch of one song.

Method (all analysis at 22050 Hz mono, the project's main rate):
  * Load: the first EXCERPT_S (60 s) of each WAV (+ 0.5 s margin for the alignment), 16-bit.
  * Level metrics, on the file as written (native rate, both channels, before normalisation):
    rms_dbfs  = 20 log10(RMS of all samples of the 60 s / 32768) (plain, ungated RMS);
    peak_dbfs = 20 log10(max |sample| / 32768);
    clipped   = number of samples at the rails (>= 32767 or <= -32768), both channels;
    floor_dbfs = noise floor: the power mean of the quietest 5 % of 46 ms frames (mono 22050,
                 before normalisation), in dBFS; digital silence is counted as -140 dBFS.
  * Resample to 22050 Hz (polyphase, scipy.signal.resample_poly) and average the channels.
  * Align: onset envelopes (spectral flux of 32 log-mel bands, 2.9 ms hop) are cross-correlated
    over lags of +-200 ms; the candidate is shifted by the best lag.
  * Normalise: REF to -20 dBFS RMS, the candidate to REF's RMS (over the 60 s).
  * STFT: Hann window 1024 samples (46.4 ms), hop 512 (23.2 ms), frames centred on k*hop.
  1 logmel_db:  64 triangular mel bands (HTK mel scale, 0..11025 Hz) of the power spectrum, in
                dB, both floored at REF's loudest band value - 80 dB and, per frame, at 60 dB
                below the louder render's loudest band in that frame (differences far under a
                frame's peak are masked and would otherwise dominate); per frame the RMS over
                bands of the dB difference; mean over the "active" frames (either render within
                50 dB of REF's loudest frame). 0 = identical spectra; lower is closer.
  2 chroma:     12-bin pitch-class profile per frame from a 4096-sample Hann STFT (same frame
                centres; bins 55..5000 Hz, magnitude-weighted, each bin to its nearest
                equal-tempered pitch class); cosine similarity per frame, mean over frames
                active in both renders. 1 = same pitch classes in the same proportions.
  3 onset_r:    Pearson correlation of the onset envelopes (half-wave rectified frame-to-frame
                increase of the floored log-mel spectrum, summed over bands, smoothed by
                [1/4, 1/2, 1/4]); 1 = the same attacks at the same times with the same weight.
  Spectral balance (long-term average log-mel spectrum over active frames, candidate minus
  REF after the RMS normalisation): hf_db = mean dB difference of the bands at 5..11 kHz
  (negative = missing high end), lf_db = the same below 150 Hz.
  Timing: drift_ms = spread (max - min) of the best lags of the 10 s blocks of the aligned
  candidate against REF; large values mean a tempo/timing difference or that the envelopes do
  not match well enough to align (see RESULTS.md). floor_rel_db = floor_dbfs - rms_dbfs.
  Hiss between partials (hiss_db): per frame within 30 dB of that render's loudest frame, the
  10th percentile of the 4-term Blackman-Harris power spectrum at 1..10 kHz relative to the
  frame's mean bin power, in dB; median over those frames. It rises when broadband noise
  (8-bit quantisation noise, dither) fills the gaps between harmonics. REF's own value is the
  point of comparison (dense mixes and drums raise it for every renderer).

The family test compares each note's window (0.75 s; drums 1 s) with the same note of REF:
timbre_db (RMS dB difference of the note's mean log-mel spectrum after equalising the two
notes' energy; bands more than 60 dB below the note's loudest band in both renders are left
out), level spread (std over the notes of the note energy difference after equalising the
whole files: how unevenly the keyboard is balanced against REF), centroid_oct (spectral
centroid difference in octaves, + = brighter), decay_db (second half minus first half energy
of the window, candidate minus REF, median over the notes: + = the candidate sustains/rings
longer), hiss_db (median over the notes of the hiss-between-partials value of the held part,
0.05..0.45 s, candidate minus REF; it turned out insensitive on single notes), chroma (cosine
of the note's pitch-class profile against REF's; melodic only), hf_db (5..11 kHz share of the
note's energy, candidate minus REF), silent (notes quieter than REF's note by > 30 dB).
"""
import argparse
import csv
import math
import os
import sys

import numpy as np
from scipy.io import wavfile
from scipy.signal import resample_poly, get_window

SR = 22050
EXCERPT_S = 60.0
NFFT = 1024
HOP = 512
NMEL = 64
MAXLAG_S = 0.200
FAMILY_PROGRAMS = [0, 24, 40, 48, 56, 65, 73, 80, 88]
FAMILY_NAMES = {0: "Acoustic Grand Piano", 24: "Nylon Guitar", 40: "Violin", 48: "String Ensemble 1",
                56: "Trumpet", 65: "Alto Sax", 73: "Flute", 80: "Square Lead", 88: "New Age Pad",
                "drums": "Drum kit (keys 35-81)"}
GM_NAMES = (
    "Acoustic Grand Piano,Bright Acoustic Piano,Electric Grand Piano,Honky-tonk Piano,Electric Piano 1,"
    "Electric Piano 2,Harpsichord,Clavinet,Celesta,Glockenspiel,Music Box,Vibraphone,Marimba,Xylophone,"
    "Tubular Bells,Dulcimer,Drawbar Organ,Percussive Organ,Rock Organ,Church Organ,Reed Organ,Accordion,"
    "Harmonica,Tango Accordion,Nylon Guitar,Steel Guitar,Jazz Guitar,Clean Guitar,Muted Guitar,"
    "Overdriven Guitar,Distortion Guitar,Guitar Harmonics,Acoustic Bass,Finger Bass,Pick Bass,"
    "Fretless Bass,Slap Bass 1,Slap Bass 2,Synth Bass 1,Synth Bass 2,Violin,Viola,Cello,Contrabass,"
    "Tremolo Strings,Pizzicato Strings,Orchestral Harp,Timpani,String Ensemble 1,String Ensemble 2,"
    "Synth Strings 1,Synth Strings 2,Choir Aahs,Voice Oohs,Synth Voice,Orchestra Hit,Trumpet,Trombone,"
    "Tuba,Muted Trumpet,French Horn,Brass Section,Synth Brass 1,Synth Brass 2,Soprano Sax,Alto Sax,"
    "Tenor Sax,Baritone Sax,Oboe,English Horn,Bassoon,Clarinet,Piccolo,Flute,Recorder,Pan Flute,"
    "Blown Bottle,Shakuhachi,Whistle,Ocarina,Square Lead,Saw Lead,Calliope Lead,Chiff Lead,Charang Lead,"
    "Voice Lead,Fifths Lead,Bass + Lead,New Age Pad,Warm Pad,Polysynth Pad,Choir Pad,Bowed Pad,"
    "Metallic Pad,Halo Pad,Sweep Pad,Rain,Soundtrack,Crystal,Atmosphere,Brightness,Goblins,Echoes,"
    "Sci-fi,Sitar,Banjo,Shamisen,Koto,Kalimba,Bagpipe,Fiddle,Shanai,Tinkle Bell,Agogo,Steel Drums,"
    "Woodblock,Taiko Drum,Melodic Tom,Synth Drum,Reverse Cymbal,Guitar Fret Noise,Breath Noise,Seashore,"
    "Bird Tweet,Telephone Ring,Helicopter,Applause,Gunshot").split(",")
SCALE_KEYS = list(range(36, 97))
PROGRAM_KEYS = list(range(36, 97, 3))  # the every-program test: every third key of the same range
NOTE_ON_S, NOTE_GAP_S = 0.5, 0.25
DRUM_KEYS = list(range(35, 82))
DRUM_STEP_S = 1.0
LEAD_S = 0.5  # silence before the first note of a test file


# ----------------------------------------------------------------------------------------------
# loading and basic signal tools

def load(path, seconds=EXCERPT_S + 0.5):
    """-> (int16 array frames x channels of the first `seconds`, native rate)."""
    rate, x = wavfile.read(path)
    if x.dtype != np.int16:
        raise SystemExit(f"{path}: expected 16-bit PCM, got {x.dtype}")
    if x.ndim == 1:
        x = x[:, None]
    return x[: int(round(seconds * rate))], rate


def level_metrics(x, rate, seconds=EXCERPT_S):
    x = x[: int(round(seconds * rate))].astype(np.float64)
    rms = math.sqrt(float(np.mean(x * x))) if x.size else 0.0
    peak = float(np.max(np.abs(x))) if x.size else 0.0
    clipped = int(np.count_nonzero((x >= 32767) | (x <= -32768)))
    db = lambda v: 20 * math.log10(v / 32768) if v > 0 else -140.0
    return {"rms_dbfs": db(rms), "peak_dbfs": db(peak), "clipped": clipped}


def to_mono22(x, rate):
    y = x.astype(np.float64).mean(axis=1) / 32768.0
    if rate == SR:
        return y
    g = math.gcd(int(rate), SR)
    return resample_poly(y, SR // g, int(rate) // g)


def frames(y, n, hop):
    """Centred frames: frame k is centred on sample k*hop (reflection-free zero padding)."""
    pad = n // 2
    yp = np.concatenate([np.zeros(pad), y, np.zeros(pad + n)])
    count = 1 + len(y) // hop
    idx = np.arange(n)[None, :] + hop * np.arange(count)[:, None]
    return yp[idx]


def power_spec(y, n=NFFT, hop=HOP, window="hann"):
    w = get_window(window, n, fftbins=True)
    return np.abs(np.fft.rfft(frames(y, n, hop) * w, axis=1)) ** 2


def mel_fb(nmel=NMEL, n=NFFT, sr=SR, fmin=0.0, fmax=None):
    fmax = fmax or sr / 2
    m = lambda f: 2595 * np.log10(1 + f / 700.0)
    im = lambda mm: 700 * (10 ** (mm / 2595.0) - 1)
    edges = im(np.linspace(m(fmin), m(fmax), nmel + 2))
    freqs = np.fft.rfftfreq(n, 1 / sr)
    fb = np.zeros((nmel, len(freqs)))
    for i in range(nmel):
        lo, c, hi = edges[i], edges[i + 1], edges[i + 2]
        up = (freqs - lo) / max(c - lo, 1e-9)
        down = (hi - freqs) / max(hi - c, 1e-9)
        fb[i] = np.clip(np.minimum(up, down), 0, None)
        if fb[i].sum() == 0:  # narrower than a bin: take the nearest bin
            fb[i, np.argmin(np.abs(freqs - c))] = 1.0
    return fb, edges[1:-1]


_FB = {}


def logmel(y, n=NFFT, hop=HOP, nmel=NMEL):
    key = (n, nmel)
    if key not in _FB:
        _FB[key] = mel_fb(nmel, n)
    fb, centres = _FB[key]
    P = power_spec(y, n, hop)
    return 10 * np.log10(P @ fb.T + 1e-20), centres, P


def chroma(y, hop=HOP, n=4096):
    P = power_spec(y, n, hop)
    freqs = np.fft.rfftfreq(n, 1 / SR)
    sel = (freqs >= 55) & (freqs <= 5000)
    pc = (np.round(12 * np.log2(freqs[sel] / 440.0) + 69).astype(int)) % 12
    M = np.sqrt(P[:, sel])
    C = np.zeros((P.shape[0], 12))
    for k in range(12):
        C[:, k] = M[:, pc == k].sum(axis=1)
    return C


def onset_env(L, floor):
    Lf = np.maximum(L, floor)
    d = np.diff(Lf, axis=0, prepend=Lf[:1])
    o = np.maximum(d, 0).sum(axis=1)
    return np.convolve(o, [0.25, 0.5, 0.25], mode="same")


def align(ref, cand, maxlag_s=MAXLAG_S):
    """Best lag L (samples) such that cand[t+L] ~ ref[t]; returns (shifted cand, L)."""
    hop = 64
    def env(y):
        L, _, _ = logmel(y, 512, hop, 32)
        return onset_env(L, L.max() - 60)
    a, b = env(ref), env(cand)
    m = min(len(a), len(b))
    a, b = a[:m] - a[:m].mean(), b[:m] - b[:m].mean()
    maxlag = int(maxlag_s * SR / hop)
    best, best_l = -np.inf, 0
    for l in range(-maxlag, maxlag + 1):
        if l >= 0:
            v = float(np.dot(a[: m - l], b[l:]))
        else:
            v = float(np.dot(a[-l:], b[: m + l]))
        if v > best:
            best, best_l = v, l
    L = best_l * hop
    if L >= 0:
        out = cand[L:]
    else:
        out = np.concatenate([np.zeros(-L), cand])
    return out, L


def fit(y, n):
    return y[:n] if len(y) >= n else np.concatenate([y, np.zeros(n - len(y))])


def rms(y):
    return math.sqrt(float(np.mean(y * y))) if len(y) else 0.0


def hiss_floor(y):
    """Median over loud frames of the 10th-percentile 1..10 kHz bin power re. mean bin power."""
    P = power_spec(y, NFFT, HOP, window="blackmanharris")
    freqs = np.fft.rfftfreq(NFFT, 1 / SR)
    sel = (freqs >= 1000) & (freqs <= 10000)
    e = P.mean(axis=1)
    if e.max() <= 0:
        return float("nan")
    loud = e >= e.max() * 10 ** (-30 / 10)
    v = np.percentile(P[loud][:, sel], 10, axis=1) / e[loud]
    return float(np.median(10 * np.log10(v + 1e-30)))


def noise_floor_dbfs(y):
    P = (frames(y, NFFT, HOP) ** 2).mean(axis=1)
    P = np.sort(P)
    k = max(1, int(len(P) * 0.05))
    v = float(P[:k].mean())
    return 10 * math.log10(v) if v > 1e-14 else -140.0


# ----------------------------------------------------------------------------------------------
# songs

def compare_song(ref_raw, cand_raw):
    n = int(EXCERPT_S * SR)
    ref = fit(ref_raw, n)
    cand_al, lag = align(ref, cand_raw)
    cand = fit(cand_al, n)
    g = 10 ** (-20 / 20) / max(rms(ref), 1e-12)
    ref = ref * g
    cand = cand * (rms(ref) / max(rms(cand), 1e-12))
    Lr, centres, Pr = logmel(ref)
    Lc, _, Pc = logmel(cand)
    floor = Lr.max() - 80
    # audible range: 80 dB below REF's loudest band overall and 60 dB below the louder of the
    # two renders' loudest band in that frame (differences deep under a frame's peak are masked)
    ffl = np.maximum(floor, np.maximum(Lr.max(axis=1), Lc.max(axis=1)) - 60)[:, None]
    Lr2, Lc2 = np.maximum(Lr, ffl), np.maximum(Lc, ffl)
    er, ec = 10 * np.log10(Pr.mean(axis=1) + 1e-20), 10 * np.log10(Pc.mean(axis=1) + 1e-20)
    act = (er >= er.max() - 50) | (ec >= er.max() - 50)
    d = np.sqrt(np.mean((Lr2 - Lc2) ** 2, axis=1))
    logmel_db = float(d[act].mean())
    both = (er >= er.max() - 40) & (ec >= er.max() - 40)
    Cr, Cc = chroma(ref), chroma(cand)
    m = min(len(Cr), len(Cc), len(both))
    num = (Cr[:m] * Cc[:m]).sum(axis=1)
    den = np.linalg.norm(Cr[:m], axis=1) * np.linalg.norm(Cc[:m], axis=1) + 1e-30
    cs = num / den
    chroma_sim = float(cs[both[:m]].mean()) if both[:m].any() else float("nan")
    orf, ocf = onset_env(Lr, floor), onset_env(Lc, floor)
    onset_r = float(np.corrcoef(orf, ocf)[0, 1]) if orf.std() > 0 and ocf.std() > 0 else float("nan")
    ltas_r = 10 * np.log10(Pr[act].mean(axis=0) @ _FB[(NFFT, NMEL)][0].T + 1e-20)
    ltas_c = 10 * np.log10(Pc[act].mean(axis=0) @ _FB[(NFFT, NMEL)][0].T + 1e-20)
    hf = centres >= 5000
    lf = centres < 150
    # timing drift: the best lag of each 10 s block of the aligned candidate (+-200 ms again)
    blk = int(10 * SR)
    bl = []
    for b0 in range(0, n - blk + 1, blk):
        rb, cb = ref[b0:b0 + blk], cand[b0:b0 + blk]
        if rms(rb) > 1e-4 and rms(cb) > 1e-4:
            bl.append(1000.0 * align(rb, cb)[1] / SR)
    drift = (max(bl) - min(bl)) if len(bl) >= 2 else 0.0
    return {"lag_ms": 1000.0 * lag / SR, "drift_ms": drift, "logmel_db": logmel_db, "chroma": chroma_sim,
            "onset_r": onset_r, "hf_db": float(np.mean(ltas_c[hf] - ltas_r[hf])),
            "lf_db": float(np.mean(ltas_c[lf] - ltas_r[lf])),
            "hiss_db": hiss_floor(cand), "ref_hiss_db": hiss_floor(ref)}


def cmd_songs(a):
    songs = a.songs.split(",")
    rends = a.renderers.split(",")
    rows = []
    for s in songs:
        ref_x, ref_rate = load(os.path.join(a.work, "wav", a.ref, s + ".wav"))
        ref_m = to_mono22(ref_x, ref_rate)
        for r in rends:
            p = os.path.join(a.work, "wav", r, s + ".wav")
            if not os.path.exists(p):
                print(f"missing {p}", file=sys.stderr)
                continue
            x, rate = load(p)
            row = {"renderer": r, "song": s, "rate": rate}
            row.update(level_metrics(x, rate))
            y = to_mono22(x, rate)
            row["floor_dbfs"] = noise_floor_dbfs(fit(y, int(EXCERPT_S * SR)))
            row["floor_rel_db"] = row["floor_dbfs"] - row["rms_dbfs"]
            row.update(compare_song(ref_m, y))
            rows.append(row)
            print(f"{r:14s} {s:34s} mel {row['logmel_db']:6.2f} chroma {row['chroma']:.3f} "
                  f"onset {row['onset_r']:.3f} lag {row['lag_ms']:6.1f} drift {row['drift_ms']:5.1f} rms {row['rms_dbfs']:6.1f} "
                  f"peak {row['peak_dbfs']:6.1f} clip {row['clipped']:6d} floor {row['floor_dbfs']:7.1f} "
                  f"hiss {row['hiss_db']:6.1f} hf {row['hf_db']:6.1f}", file=sys.stderr)
    os.makedirs(a.out, exist_ok=True)
    keys = list(rows[0].keys())
    with open(os.path.join(a.out, "songs.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys)
        w.writeheader()
        for r in rows:
            w.writerow({k: (f"{v:.4f}" if isinstance(v, float) else v) for k, v in r.items()})
    write_song_summary(rows, rends, songs, a)


def write_song_summary(rows, rends, songs, a):
    by = {(r["renderer"], r["song"]): r for r in rows}
    base = {s: by.get((a.baseline, s)) for s in songs}
    out = []
    out.append(f"Means over {len(songs)} songs (first {EXCERPT_S:.0f} s each), against REF = `{a.ref}`; "
               f"baseline (another good GM set) = `{a.baseline}`.\n")
    out.append("| renderer | log-mel dist dB (lower=closer) | chroma cos | onset r | HF 5-11k dB | LF <150 dB | "
               "RMS dBFS | peak dBFS | clipped samples (sum) | clipped % of samples (worst song) | floor dBFS (quietest 5 %) | "
               "floor re. RMS dB | hiss between partials dB | drift ms (max) | "
               "songs within baseline: mel / chroma / onset |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for r in rends:
        rr = [by[(r, s)] for s in songs if (r, s) in by]
        if not rr:
            continue
        mean = lambda k: float(np.nanmean([x[k] for x in rr]))
        wm = sum(1 for x in rr if base[x["song"]] and x["logmel_db"] <= base[x["song"]]["logmel_db"] + 1e-9)
        wc = sum(1 for x in rr if base[x["song"]] and x["chroma"] >= base[x["song"]]["chroma"] - 1e-9)
        wo = sum(1 for x in rr if base[x["song"]] and x["onset_r"] >= base[x["song"]]["onset_r"] - 1e-9)
        nsamp = lambda x: EXCERPT_S * x["rate"] * 2
        wclip = max(rr, key=lambda x: x["clipped"] / nsamp(x))
        out.append(f"| {r} | {mean('logmel_db'):.2f} | {mean('chroma'):.3f} | {mean('onset_r'):.3f} | "
                   f"{mean('hf_db'):+.1f} | {mean('lf_db'):+.1f} | {mean('rms_dbfs'):.1f} | "
                   f"{mean('peak_dbfs'):.1f} | {sum(x['clipped'] for x in rr)} | "
                   f"{100 * wclip['clipped'] / nsamp(wclip):.2f} ({wclip['song']}) | {mean('floor_dbfs'):.1f} | "
                   f"{mean('floor_rel_db'):.1f} | {mean('hiss_db'):.1f} | {max(x['drift_ms'] for x in rr):.0f} | "
                   f"{wm}/{len(rr)} · {wc}/{len(rr)} · {wo}/{len(rr)} |")
    ref_h = float(np.mean([by[(rends[0], s)]["ref_hiss_db"] for s in songs if (rends[0], s) in by]))
    out.append(f"\nREF's own hiss-between-partials value, mean over the songs: {ref_h:.1f} dB.\n")
    out.append("Worst song per renderer (largest log-mel distance; lowest chroma; lowest onset r):\n")
    out.append("| renderer | worst log-mel | worst chroma | worst onset |")
    out.append("|---|---|---|---|")
    for r in rends:
        rr = [by[(r, s)] for s in songs if (r, s) in by]
        if not rr:
            continue
        wm = max(rr, key=lambda x: x["logmel_db"])
        wc = min(rr, key=lambda x: x["chroma"])
        wo = min(rr, key=lambda x: x["onset_r"])
        out.append(f"| {r} | {wm['song']} {wm['logmel_db']:.2f} | {wc['song']} {wc['chroma']:.3f} | "
                   f"{wo['song']} {wo['onset_r']:.3f} |")
    per_song = [("log-mel distance dB / chroma / onset r",
                 lambda x: f"{x['logmel_db']:.1f} / {x['chroma']:.2f} / {x['onset_r']:.2f}"),
                ("level: RMS dBFS / peak dBFS / clipped samples",
                 lambda x: f"{x['rms_dbfs']:.1f} / {x['peak_dbfs']:.1f} / {x['clipped']}")]
    for title, cell in per_song:
        out.append(f"\nPer song, {title}:\n")
        out.append("| song | " + " | ".join(rends) + " |")
        out.append("|---|" + "---|" * len(rends))
        for s in songs:
            cells = [cell(by[(r, s)]) if (r, s) in by else "-" for r in rends]
            out.append(f"| {s} | " + " | ".join(cells) + " |")
    with open(os.path.join(a.out, "songs_summary.md"), "w") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(out))


# ----------------------------------------------------------------------------------------------
# song excerpts

def cmd_excerpt(a):
    import mido
    src = mido.MidiFile(a.input)
    keep = None if not a.channels else {int(c) for c in a.channels.split(",")}
    out = mido.MidiFile(type=0, ticks_per_beat=480)  # 120 bpm: 1 tick = 1/960 s
    tr = mido.MidiTrack()
    out.tracks.append(tr)
    tr.append(mido.MetaMessage("set_tempo", tempo=500000, time=0))
    now, last_tick, sounding = 0.0, 0, set()

    def put(msg, at):
        nonlocal last_tick
        tick = int(round(at * 960))
        tr.append(msg.copy(time=tick - last_tick))
        last_tick = tick

    for msg in src:  # merged tracks, times in seconds at the file's own tempo map
        now += msg.time
        if now >= a.seconds:
            break
        if msg.is_meta:
            continue  # tempo is already applied; names, markers and key signatures play no part
        if hasattr(msg, "channel") and keep is not None and msg.channel not in keep:
            continue
        if msg.type == "note_on" and msg.velocity > 0:
            sounding.add((msg.channel, msg.note))
        elif msg.type in ("note_on", "note_off"):
            sounding.discard((msg.channel, msg.note))
        put(msg, now)
    for ch, note in sorted(sounding):
        put(mido.Message("note_off", channel=ch, note=note, velocity=0), a.seconds)
    tr.append(mido.MetaMessage("end_of_track", time=0))
    out.save(a.output)


# ----------------------------------------------------------------------------------------------
# family tests

def write_scale(path, program, keys):
    import mido
    t = lambda s: int(round(s * 960))
    mf = mido.MidiFile(ticks_per_beat=480)  # 120 bpm: 1 tick = 1/960 s
    tr = mido.MidiTrack()
    mf.tracks.append(tr)
    tr.append(mido.MetaMessage("set_tempo", tempo=500000, time=0))
    tr.append(mido.Message("program_change", channel=0, program=program, time=0))
    first = True
    for k in keys:
        tr.append(mido.Message("note_on", channel=0, note=k, velocity=100,
                               time=t(LEAD_S) if first else t(NOTE_GAP_S)))
        tr.append(mido.Message("note_off", channel=0, note=k, velocity=0, time=t(NOTE_ON_S)))
        first = False
    tr.append(mido.MetaMessage("end_of_track", time=t(1.5)))
    mf.save(path)


def cmd_make_tests(a):
    import mido
    os.makedirs(a.dir, exist_ok=True)
    tpq = 480  # 120 bpm: 1 tick = 1/960 s
    t = lambda s: int(round(s * 960))
    for p in FAMILY_PROGRAMS:
        write_scale(os.path.join(a.dir, f"fam_p{p:03d}.mid"), p, SCALE_KEYS)
    for p in range(128):
        write_scale(os.path.join(a.dir, f"all_p{p:03d}.mid"), p, PROGRAM_KEYS)
    mf = mido.MidiFile(ticks_per_beat=tpq)
    tr = mido.MidiTrack()
    mf.tracks.append(tr)
    tr.append(mido.MetaMessage("set_tempo", tempo=500000, time=0))
    first = True
    for k in DRUM_KEYS:
        tr.append(mido.Message("note_on", channel=9, note=k, velocity=100,
                               time=t(LEAD_S) if first else t(DRUM_STEP_S - 0.1)))
        tr.append(mido.Message("note_off", channel=9, note=k, velocity=0, time=t(0.1)))
        first = False
    tr.append(mido.MetaMessage("end_of_track", time=t(2.0)))
    mf.save(os.path.join(a.dir, "fam_drums.mid"))
    print(f"wrote {len(FAMILY_PROGRAMS) + 1 + 128} test files to {a.dir}")


def note_windows(kind, keys=SCALE_KEYS):
    if kind == "drums":
        return [(k, LEAD_S + i * DRUM_STEP_S, DRUM_STEP_S) for i, k in enumerate(DRUM_KEYS)]
    step = NOTE_ON_S + NOTE_GAP_S
    return [(k, LEAD_S + i * step, step) for i, k in enumerate(keys)]


def note_features(y, t0, dur, fb):
    a, b = int(t0 * SR), int((t0 + dur) * SR)
    seg = y[a:b]
    if len(seg) < NFFT:
        seg = fit(seg, NFFT)
    P = power_spec(seg, NFFT, 256)
    spec = P.mean(axis=0)
    mel = spec @ fb.T
    e = float(spec.sum())
    freqs = np.fft.rfftfreq(NFFT, 1 / SR)
    cen = float((spec * freqs).sum() / max(e, 1e-30))
    hf = float(spec[freqs >= 5000].sum() / max(e, 1e-30))
    h = len(seg) // 2
    e1, e2 = float(np.sum(seg[:h] ** 2)), float(np.sum(seg[h:] ** 2))
    C = chroma(seg, 256).mean(axis=0)
    # hiss: over the held part (0.05..0.45 s), the 10th percentile of the Blackman-Harris power
    # spectrum at 1..10 kHz re. the mean bin power (dB)
    hs = seg[int(0.05 * SR): int(0.45 * SR)]
    Ph = power_spec(hs, NFFT, 256, window="blackmanharris").mean(axis=0)
    sel = (freqs >= 1000) & (freqs <= 10000)
    hiss = db(float(np.percentile(Ph[sel], 10)) / max(float(Ph.mean()), 1e-30))
    return {"mel": mel, "e": e, "cen": cen, "hf": hf, "e1": e1, "e2": e2, "chroma": C, "hiss": hiss}


def db(v):
    return 10 * math.log10(max(v, 1e-20))


def compare_notes(work, ref_name, rends, name, kind, keys, fb):
    """Each note of test file NAME (family KIND, keys KEYS) against REF's: one row per renderer,
    and each one's average spectrum (every note normalised to equal energy) for the figure."""
    ref_x, rr = load(os.path.join(work, "wav", ref_name, name + ".wav"), seconds=1e9)
    ref = to_mono22(ref_x, rr)
    wins = note_windows(kind, keys)
    fr = [note_features(ref, t0, d, fb) for _, t0, d in wins]
    rows, spectra = [], {}
    for r in rends:
        p = os.path.join(work, "wav", r, name + ".wav")
        if not os.path.exists(p):
            continue
        x, rate = load(p, seconds=1e9)
        y = to_mono22(x, rate)
        y, lag = align(ref, y)
        y = fit(y, len(ref))
        y = y * (rms(ref) / max(rms(y), 1e-12))
        fc = [note_features(y, t0, d, fb) for _, t0, d in wins]
        tim, lev, cen, dec, chs, hfs, hss, silent = [], [], [], [], [], [], [], 0
        for (k, _, _), f0, f1 in zip(wins, fr, fc):
            if f0["e"] <= 1e-12:
                continue
            ld = db(f1["e"]) - db(f0["e"])
            lev.append(ld)
            if ld < -30 or f1["e"] <= 1e-12:
                silent += 1
                continue
            m0 = 10 * np.log10(f0["mel"] / f0["e"] + 1e-20)
            m1 = 10 * np.log10(f1["mel"] / f1["e"] + 1e-20)
            keep = (m0 >= m0.max() - 60) | (m1 >= m1.max() - 60)
            fl = max(m0.max(), m1.max()) - 60
            tim.append(float(np.sqrt(np.mean((np.maximum(m1, fl) - np.maximum(m0, fl))[keep] ** 2))))
            cen.append(math.log2(max(f1["cen"], 1) / max(f0["cen"], 1)))
            dec.append((db(f1["e2"]) - db(f1["e1"])) - (db(f0["e2"]) - db(f0["e1"])))
            hfs.append(db(f1["hf"]) - db(f0["hf"]))
            hss.append(f1["hiss"] - f0["hiss"])
            c0, c1 = f0["chroma"], f1["chroma"]
            chs.append(float(c0 @ c1 / (np.linalg.norm(c0) * np.linalg.norm(c1) + 1e-30)))
        row = {"renderer": r, "family": kind,
               "lag_ms": 1000.0 * lag / SR,
               "timbre_db": float(np.mean(tim)) if tim else float("nan"),
               "timbre_db_worst": float(np.max(tim)) if tim else float("nan"),
               "level_spread_db": float(np.std(lev)) if lev else float("nan"),
               "centroid_oct": float(np.mean(cen)) if cen else float("nan"),
               "decay_db": float(np.median(dec)) if dec else float("nan"),
               "hf_db": float(np.mean(hfs)) if hfs else float("nan"),
               "chroma": float(np.mean(chs)) if (chs and kind != "drums") else float("nan"),
               "hiss_db": float(np.median(hss)) if hss else float("nan"),
               "silent": silent, "notes": len(wins)}
        if tim:
            worst_i = int(np.argmax(tim))
            ks = [k for (k, _, _), f0, f1 in zip(wins, fr, fc)
                  if f0["e"] > 1e-12 and not (db(f1["e"]) - db(f0["e"]) < -30 or f1["e"] <= 1e-12)]
            row["worst_key"] = ks[worst_i]
        rows.append(row)
        spectra[r] = 10 * np.log10(np.mean([f["mel"] / max(f["e"], 1e-20) for f in fc], axis=0) + 1e-20)
    spectra[ref_name] = 10 * np.log10(np.mean([f["mel"] / max(f["e"], 1e-20) for f in fr], axis=0) + 1e-20)
    return rows, spectra


def cmd_families(a):
    rends = a.renderers.split(",")
    kinds = [f"p{p:03d}" for p in FAMILY_PROGRAMS] + ["drums"]
    fb, centres = mel_fb(NMEL, NFFT)
    rows, spectra = [], {}
    for kind in kinds:
        found, kind_spectra = compare_notes(a.work, a.ref, rends, "fam_" + kind, kind, SCALE_KEYS, fb)
        for row in found:
            row["program"] = FAMILY_NAMES[int(kind[1:]) if kind != "drums" else "drums"]
        rows += found
        spectra.update({(r, kind): v for r, v in kind_spectra.items()})
        print(f"family {kind} done", file=sys.stderr)
    os.makedirs(a.out, exist_ok=True)
    keys = ["renderer", "family", "program", "lag_ms", "timbre_db", "timbre_db_worst", "worst_key",
            "level_spread_db", "centroid_oct", "decay_db", "hf_db", "hiss_db", "chroma", "silent", "notes"]
    with open(os.path.join(a.out, "families.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys)
        w.writeheader()
        for r in rows:
            w.writerow({k: (f"{r.get(k):.3f}" if isinstance(r.get(k), float) else r.get(k, "")) for k in keys})
    out = ["Per family, against REF (each note's window compared with the same note of REF).\n",
           "Timbre distance dB (lower = closer) per family and renderer:\n",
           "| family | " + " | ".join(rends) + " |", "|---|" + "---|" * len(rends)]
    by = {(r["renderer"], r["family"]): r for r in rows}
    for kind in kinds:
        cells = [f"{by[(r, kind)]['timbre_db']:.1f}" if (r, kind) in by else "-" for r in rends]
        out.append(f"| {FAMILY_NAMES[int(kind[1:]) if kind != 'drums' else 'drums']} | " + " | ".join(cells) + " |")
    for r in rends:
        out.append(f"\n`{r}` in detail:\n")
        out.append("| family | timbre dB | worst note dB (key) | level spread dB | centroid oct | decay dB | HF 5k+ dB | hiss dB | chroma | silent notes |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for kind in kinds:
            x = by.get((r, kind))
            if not x:
                continue
            out.append(f"| {x['program']} | {x['timbre_db']:.1f} | {x['timbre_db_worst']:.1f} ({x.get('worst_key', '-')}) | "
                       f"{x['level_spread_db']:.1f} | {x['centroid_oct']:+.2f} | {x['decay_db']:+.1f} | {x['hf_db']:+.1f} | {x['hiss_db']:+.1f} | "
                       f"{x['chroma']:.3f} | {x['silent']}/{x['notes']} |")
    with open(os.path.join(a.out, "families.md"), "w") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(out))
    # figure: average normalised mel spectrum per family
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axs = plt.subplots(2, 5, figsize=(20, 7.5), sharex=True)
    show = [a.ref] + [r for r in rends if r in a.fig_renderers.split(",")]
    for ax, kind in zip(axs.flat, kinds):
        for r in show:
            if (r, kind) in spectra:
                ax.plot(centres, spectra[(r, kind)], label=r, lw=1.6 if r == a.ref else 1.1)
        ax.set_xscale("log")
        ax.set_title(FAMILY_NAMES[int(kind[1:]) if kind != "drums" else "drums"], fontsize=10)
        ax.set_ylim(-75, 5)
        ax.grid(True, alpha=0.3)
    for ax in axs[1]:
        ax.set_xlabel("Hz")
    axs[0, 0].set_ylabel("dB re. note energy")
    axs[1, 0].set_ylabel("dB re. note energy")
    axs[0, 0].legend(fontsize=8)
    fig.suptitle("Average spectrum of the notes of each family test (64 mel bands, each note normalised to equal energy)")
    fig.tight_layout()
    fig.savefig(os.path.join(a.out, "families_spectra.png"), dpi=80)


def cmd_programs(a):
    rends = a.renderers.split(",")
    fb, _ = mel_fb(NMEL, NFFT)
    rows = []
    for p in range(128):
        found, _ = compare_notes(a.work, a.ref, rends, f"all_p{p:03d}", f"p{p:03d}", PROGRAM_KEYS, fb)
        for row in found:
            row["program"] = GM_NAMES[p]
        rows += found
    os.makedirs(a.out, exist_ok=True)
    keys = ["renderer", "family", "program", "timbre_db", "timbre_db_worst", "worst_key", "level_spread_db",
            "centroid_oct", "decay_db", "hf_db", "chroma", "silent", "notes"]
    with open(os.path.join(a.out, "programs.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys, extrasaction="ignore")
        w.writeheader()
        for r in rows:
            w.writerow({k: (f"{r.get(k):.3f}" if isinstance(r.get(k), float) else r.get(k, ""))
                        for k in keys})
    by = {(r["renderer"], r["family"]): r["timbre_db"] for r in rows}
    progs = [f"p{p:03d}" for p in range(128)]
    base = {k: by.get((a.baseline, k)) for k in progs}
    out = ["Every General MIDI program: a scale of every third key from 36 to 96, each note against REF's.\n",
           "| renderer | mean timbre dB ↓ | median | programs within the baseline's |",
           "|---|---:|---:|---:|"]
    for r in rends:
        got = [by[(r, k)] for k in progs if (r, k) in by and not math.isnan(by[(r, k)])]
        if not got:
            continue
        within = sum(1 for k in progs if (r, k) in by and base[k] is not None and by[(r, k)] <= base[k])
        out.append(f"| {r} | {np.mean(got):.2f} | {np.median(got):.2f} | {within} of {len(got)} |")
    for r in rends:
        if r == a.baseline:
            continue
        worst = sorted((by[(r, k)] - base[k], k) for k in progs
                       if (r, k) in by and base[k] is not None)[-10:]
        if not worst:
            continue
        out.append(f"\n`{r}`: the ten programs furthest behind the baseline "
                   "(timbre dB, theirs / the baseline's):\n")
        out += [f"- {int(k[1:])} {GM_NAMES[int(k[1:])]}: {by[(r, k)]:.1f} / {base[k]:.1f}"
                for _, k in reversed(worst)]
    with open(os.path.join(a.out, "programs.md"), "w") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(out))


# ----------------------------------------------------------------------------------------------
# headline table and targets

def read_csv(path):
    rows = []
    with open(path, newline="") as f:
        for r in csv.DictReader(f):
            rows.append({k: (v if k in ("renderer", "song", "family", "program", "worst_key") else float(v))
                         for k, v in r.items()})
    return rows


def cmd_table(a):
    rows = read_csv(os.path.join(a.out, "songs.csv"))
    fam_path = os.path.join(a.out, "families.csv")
    fams = {(r["renderer"], r["family"]): r for r in read_csv(fam_path)} if os.path.exists(fam_path) else {}
    rends = a.renderers.split(",")
    songs = list(dict.fromkeys(r["song"] for r in rows))
    by = {(r["renderer"], r["song"]): r for r in rows}
    out = [f"{len(songs)} songs, first {EXCERPT_S:.0f} s each, against REF; means over the songs "
           "(peak and clipping: the worst song).\n",
           "| renderer | log-mel dist dB ↓ | chroma ↑ | onset r ↑ | 5–11 kHz dB | RMS dBFS | peak dBFS (worst) | "
           "clipped samples (worst song) | hiss between partials dB | drum timbre dB |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rends:
        rr = [by[(r, s)] for s in songs if (r, s) in by]
        if not rr:
            continue
        mean = lambda k: float(np.nanmean([x[k] for x in rr]))
        worst = max(rr, key=lambda x: x["clipped"])
        clip = (f"{100 * worst['clipped'] / (EXCERPT_S * worst['rate'] * 2):.2f} % ({worst['song']})"
                if worst["clipped"] else "0")
        drum = fams.get((r, "drums"))
        drum_cell = f"{drum['timbre_db']:.1f}" if drum else "-"
        out.append(f"| {r} | {mean('logmel_db'):.2f} | {mean('chroma'):.3f} | {mean('onset_r'):.3f} | "
                   f"{mean('hf_db'):+.1f} | {mean('rms_dbfs'):.1f} | {max(x['peak_dbfs'] for x in rr):.1f} | {clip} | "
                   f"{mean('hiss_db'):.1f} | {drum_cell} |")
    out.append("\nTargets:\n")

    def check(name, ok, value):
        out.append(f"- [{'x' if ok else ' '}] {name}: {value}")

    for r in rends:
        if not r.startswith(a.ours_prefix):
            continue
        rr = [by[(r, s)] for s in songs if (r, s) in by]
        clipped = sum(int(x["clipped"]) for x in rr)
        peak = max(x["peak_dbfs"] for x in rr)
        lo, hi = min(x["rms_dbfs"] for x in rr), max(x["rms_dbfs"] for x in rr)
        check(f"`{r}`: no clipped sample, peak <= -1 dBFS, RMS -24..-14 dBFS on every song",
              clipped == 0 and peak <= -1 and lo >= -24 and hi <= -14,
              f"{clipped} clipped, worst peak {peak:.1f} dBFS, RMS {lo:.1f}..{hi:.1f} dBFS")
    rr = [by[(a.builtin, s)] for s in songs if (a.builtin, s) in by]
    if rr:
        within = sum(1 for x in rr if (a.baseline, x["song"]) in by
                     and x["logmel_db"] <= by[(a.baseline, x["song"])]["logmel_db"])
        check(f"`{a.builtin}`: log-mel distance within the baseline's on >= 8 of {len(rr)} songs", within >= 8,
              f"{within} of {len(rr)}")
        onset = float(np.mean([x["onset_r"] for x in rr]))
        check(f"`{a.builtin}`: onset r >= 0.90 on average", onset >= 0.90, f"{onset:.3f}")
        drum = fams.get((a.builtin, "drums"))
        if drum:
            check(f"`{a.builtin}`: drum family timbre distance <= 9 dB", drum["timbre_db"] <= 9,
                  f"{drum['timbre_db']:.1f} dB")
        piano = by.get((a.builtin, a.piano))
        if piano:
            check(f"`{a.builtin}`: hiss between partials on the solo piano ({a.piano}) <= -55 dB",
                  piano["hiss_db"] <= -55, f"{piano['hiss_db']:.1f} dB (REF {piano['ref_hiss_db']:.1f})")
    rr = [by[(a.import_r3, s)] for s in songs if (a.import_r3, s) in by]
    if rr:
        m = lambda k: float(np.mean([x[k] for x in rr]))
        check(f"`{a.import_r3}`: mean log-mel distance <= 5.6 dB", m("logmel_db") <= 5.6, f"{m('logmel_db'):.2f} dB")
        check(f"`{a.import_r3}`: onset r >= 0.95", m("onset_r") >= 0.95, f"{m('onset_r'):.3f}")
        check(f"`{a.import_r3}`: chroma >= 0.96", m("chroma") >= 0.96, f"{m('chroma'):.3f}")
    with open(os.path.join(a.out, "table.md"), "w") as f:
        f.write("\n".join(out) + "\n")
    print("\n".join(out))


# ----------------------------------------------------------------------------------------------
# spectrograms

def cmd_spectrograms(a):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    rends = a.renderers.split(",")
    ref_x, rr = load(os.path.join(a.work, "wav", rends[0], a.song + ".wav"), seconds=a.start + a.dur + 1)
    ref = to_mono22(ref_x, rr)
    fig, axs = plt.subplots(len(rends), 1, figsize=(14, 2.6 * len(rends)), sharex=True)
    n = 2048 if a.dur > 4 else 1024
    hop = 256 if a.dur > 4 else 64
    for ax, r in zip(axs, rends):
        x, rate = load(os.path.join(a.work, "wav", r, a.song + ".wav"), seconds=a.start + a.dur + 1)
        y = to_mono22(x, rate)
        if r != rends[0]:
            y, _ = align(ref, y)
        y = fit(y, len(ref))
        y = y * (rms(ref) / max(rms(y), 1e-12))
        seg = y[int(a.start * SR): int((a.start + a.dur) * SR)]
        P = power_spec(seg, n, hop)
        S = 10 * np.log10(P + 1e-20)
        top = 10 * np.log10(power_spec(ref[int(a.start * SR): int((a.start + a.dur) * SR)], n, hop).max() + 1e-20)
        tt = a.start + np.arange(S.shape[0]) * hop / SR
        ff = np.fft.rfftfreq(n, 1 / SR)
        ax.pcolormesh(tt, ff / 1000, S.T, vmin=top - 90, vmax=top, cmap="magma", shading="auto")
        ax.set_ylabel("kHz")
        ax.set_title(f"{r}", fontsize=10, loc="left")
    axs[-1].set_xlabel(f"s ({a.song}; colour range 90 dB below REF's peak; same RMS for all)")
    fig.tight_layout()
    fig.savefig(os.path.join(a.out, a.name), dpi=70)
    print(f"wrote {os.path.join(a.out, a.name)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("make-tests"); p.add_argument("dir")
    p = sub.add_parser("excerpt"); p.add_argument("input"); p.add_argument("output")
    p.add_argument("--seconds", type=float, default=EXCERPT_S + 1); p.add_argument("--channels", default="")
    p = sub.add_parser("table")
    p.add_argument("--out", required=True); p.add_argument("--renderers", required=True)
    p.add_argument("--baseline", default="fs_tim"); p.add_argument("--piano", default="piano_solo")
    p.add_argument("--builtin", default="ours_default"); p.add_argument("--import-r3", default="ours_r3")
    p.add_argument("--ours-prefix", default="ours_")
    for name in ("songs", "families", "programs"):
        p = sub.add_parser(name)
        p.add_argument("--work", required=True)
        p.add_argument("--out", required=True)
        p.add_argument("--renderers", required=True)
        p.add_argument("--ref", default="ref_fs_r3")
        p.add_argument("--baseline", default="fs_tim")
        if name == "songs":
            p.add_argument("--songs", required=True)
        elif name == "families":
            p.add_argument("--fig-renderers", default="fs_tim,ours_default,ours_r3,sonivox")
    p = sub.add_parser("spectrograms")
    p.add_argument("--work", required=True); p.add_argument("--out", required=True)
    p.add_argument("--song", required=True); p.add_argument("--renderers", required=True)
    p.add_argument("--start", type=float, default=10.0); p.add_argument("--dur", type=float, default=10.0)
    p.add_argument("--name", required=True)
    a = ap.parse_args()
    {"make-tests": cmd_make_tests, "excerpt": cmd_excerpt, "table": cmd_table, "songs": cmd_songs,
     "families": cmd_families, "programs": cmd_programs, "spectrograms": cmd_spectrograms}[a.cmd](a)


if __name__ == "__main__":
    main()
