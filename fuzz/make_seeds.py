#!/usr/bin/env python3
"""Writes the seed corpora of smf_decode, events, sf2_import and g711 into fuzz/corpus/.

Run from anywhere: python3 fuzz/make_seeds.py [MIDI_DIR]. MIDI_DIR (default: where Debian's
planetblupi-music-midi puts its songs) supplies real songs, cut down to their first events.
The bank_load seeds come from make_bank_seeds.cpp (the fuzz_make_bank_seeds target)."""
import math
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


# ---- MIDI files -------------------------------------------------------------------------------

def varlen(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.insert(0, 0x80 | (v & 0x7F))
        v >>= 7
    return bytes(out)


def track(events):
    data = b"".join(varlen(d) + bytes(b) for d, b in events)
    return b"MTrk" + struct.pack(">I", len(data)) + data


def smf(fmt, division, tracks):
    return b"MThd" + struct.pack(">IHHH", 6, fmt, len(tracks), division & 0xFFFF) + b"".join(tracks)


EOT = [0xFF, 0x2F, 0x00]


def tempo(us):
    return [0xFF, 0x51, 0x03, (us >> 16) & 0xFF, (us >> 8) & 0xFF, us & 0xFF]


def melody(channel, program, keys, step=96):
    ev = [(0, [0xC0 | channel, program])]
    for k in keys:
        ev += [(0, [0x90 | channel, k, 100]), (step, [0x80 | channel, k, 0])]
    return ev + [(0, EOT)]


def cut_song(data, keep):
    """The header and every track of a real song, each cut to its first `keep` bytes of events
    (at an event boundary) and closed with an end of track."""
    if data[:4] != b"MThd":
        return None
    hlen = struct.unpack(">I", data[4:8])[0]
    fmt, ntrk, div = struct.unpack(">HHH", data[8:14])
    pos = 8 + hlen
    tracks = []
    while pos + 8 <= len(data) and len(tracks) < ntrk:
        length = struct.unpack(">I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + length]
        pos += 8 + length
        # walk events to find a boundary before `keep`
        i, status, last = 0, 0, 0
        while i < len(body) and i < keep:
            last = i
            while body[i] & 0x80:
                i += 1
            i += 1
            b = body[i]
            if b == 0xFF:
                n_at = i + 2
                n, j = 0, n_at
                while body[j] & 0x80:
                    n = (n << 7) | (body[j] & 0x7F)
                    j += 1
                n = (n << 7) | body[j]
                i = j + 1 + n
                if body[n_at - 1] == 0x2F:
                    break
            elif b in (0xF0, 0xF7):
                n, j = 0, i + 1
                while body[j] & 0x80:
                    n = (n << 7) | (body[j] & 0x7F)
                    j += 1
                n = (n << 7) | body[j]
                i = j + 1 + n
            else:
                if b & 0x80:
                    status = b
                    i += 1
                i += 1 if (status & 0xF0) in (0xC0, 0xD0) else 2
            last = i
        ev = body[:last] + b"\x00" + bytes(EOT)
        tracks.append(b"MTrk" + struct.pack(">I", len(ev)) + ev)
    return b"MThd" + struct.pack(">IHHH", 6, fmt, len(tracks), div) + b"".join(tracks)


def smf_seeds(midi_dir):
    # prefix: settings, batches per call, polyphony
    p = lambda settings, batches, poly=8: bytes([settings, batches, poly])
    write("smf_decode", "format0_scale", p(0x03, 9) + smf(0, 96, [track(melody(0, 0, range(60, 68)))]))
    two = [track([(0, tempo(400000)), (192, tempo(250000)), (0, EOT)]),
           track(melody(1, 40, [48, 55, 72, 84])), track(melody(9, 0, [35, 38, 42, 46, 81], 48))]
    write("smf_decode", "format1_tempo_changes", p(0x1F, 20, 40) + smf(1, 96, two))
    write("smf_decode", "format2_patterns", p(0x0C, 1) + smf(2, 48, [track(melody(2, 73, [60, 64])), track(melody(3, 5, [67]))]))
    running = [(0, [0xC0, 3]), (0, [0x90, 60, 90]), (0, [64, 90]), (0, [67, 90]), (120, [60, 0]), (0, [64, 0]),
               (0, [0xB0, 64, 127]), (10, [7, 40]), (0, [10, 0]), (0, [0xE0, 0, 0x7F]), (30, [0x7F, 0]),
               (0, [0xA0, 67, 50]), (0, [0xD0, 90]), (60, [0xB0, 121, 0]), (0, [123, 0]), (0, EOT)]
    write("smf_decode", "running_status_controls", p(0x07, 4) + smf(0, 120, [track(running)]))
    sysex = [(0, [0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7]), (0, [0xF7, 0x02, 0x01, 0x02]),
             (0, [0xFF, 0x03, 0x04] + list(b"name")), (0, [0xFF, 0x58, 0x04, 4, 2, 24, 8]),
             (0, [0x90, 60, 100]), (50, [0xFF, 0x7F, 0x00]), (0, [0x80, 60, 0]), (0, EOT)]
    write("smf_decode", "sysex_and_meta", p(0x01, 2) + smf(0, 96, [track(sysex)]))
    huge = [(0, [0x90, 60, 100]), (0x0FFFFFFF, [0x80, 60, 0]), (0, EOT)]
    write("smf_decode", "huge_delta", p(0x06, 63, 0) + smf(0, 1, [track(huge)]))
    slow = [(0, tempo(0xFFFFFF)), (0, [0x90, 60, 100]), (3, [0x80, 60, 0]), (0, EOT)]
    write("smf_decode", "slowest_tempo_division_1", p(0x02, 10) + smf(0, 1, [track(slow)]))
    fast = [(0, tempo(1)), (0, [0x90, 60, 100]), (0x7FFF, [0x80, 60, 0]), (0, EOT)]
    write("smf_decode", "fastest_tempo", p(0x02, 10) + smf(0, 0x7FFF, [track(fast)]))
    write("smf_decode", "smpte_division", p(0x00, 5) + smf(0, 0xE728, [track(melody(0, 0, [60]))]))
    write("smf_decode", "no_tracks", p(0x00, 5) + smf(1, 96, []))
    write("smf_decode", "truncated_track", p(0x00, 5) + smf(0, 96, [track(melody(0, 0, [60, 62]))])[:30])
    write("smf_decode", "header_only", p(0x00, 5) + b"MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60")
    write("smf_decode", "no_end_of_track", p(0x00, 5) + smf(0, 96, [track([(0, [0x90, 60, 100]), (96, [0x80, 60, 0])])]))
    many = [(0, [0x90 | c, 30 + 3 * c, 127]) for c in range(16)] + [(0, [0x90, k, 127]) for k in range(0, 128, 2)]
    write("smf_decode", "all_channels_full_polyphony", p(0x1B, 30, 40) + smf(0, 96, [track(many + [(400, EOT)])]))
    songs = sorted(os.listdir(midi_dir)) if os.path.isdir(midi_dir) else []
    for name, keep, settings in zip(songs[:4], (1200, 800, 1000, 600), (0x00, 0x1F, 0x05, 0x1A)):
        with open(os.path.join(midi_dir, name), "rb") as f:
            cut = cut_song(f.read(), keep)
        if cut:
            write("smf_decode", "song_" + os.path.splitext(name)[0], p(settings, 16, 40) + cut)


# ---- Event-mode sequences ---------------------------------------------------------------------

def ev(tick, channel, status, d1, d2, reserved=0):
    if tick < 192:
        t = bytes([tick])
    elif tick < 0x10000:
        t = bytes([192]) + struct.pack("<H", tick)
    else:
        t = bytes([255]) + struct.pack("<I", tick)
    return t + bytes([channel, status, d1, d2, reserved])


def events_seeds():
    head = lambda settings, batches, poly, division, us: bytes([settings, batches, poly]) + struct.pack("<H", division) + struct.pack("<I", us)[:3]
    notes = ev(0, 0, 0xC0, 10, 0) + ev(24, 0, 0x90, 60, 100) + ev(0, 9, 0x90, 36, 120) + ev(48, 0, 0x80, 60, 0) + ev(12, 0, 0, 0, 0)
    write("events", "notes", head(0x03, 4, 8, 96, 500000) + notes)
    write("events", "notes_44k_effects_callbacks", head(0x3F, 16, 40, 480, 500000) + notes)
    tempo_ev = ev(0, 0x20, 0x10, 0x07, 0xA1) + ev(100, 0, 0x90, 72, 100) + ev(0, 0xFF, 0x10, 0xFF, 0xFF) + ev(2, 0, 0x80, 72, 0)
    write("events", "tempo_events", head(0x01, 8, 0, 96, 500000) + tempo_ev)
    odd = (ev(0, 16, 0x90, 60, 100) + ev(0, 3, 0x93, 200, 255) + ev(0, 0, 0xC0, 200, 0) + ev(10, 0, 0x90, 64, 100)
           + ev(0, 0, 0xF0, 1, 2) + ev(0, 0, 0xFF, 0x2F, 0) + ev(1, 0, 0x20, 0, 0) + ev(1, 0, 0x90, 60, 1, 0xA5)
           + ev(0, 9, 0x90, 34, 100) + ev(0, 9, 0x90, 82, 100) + ev(5, 9, 0xC0, 127, 0))
    write("events", "out_of_range", head(0x06, 2, 20, 96, 500000) + odd)
    controls = b"".join(ev(1, c, s, d1, d2) for c in (0, 5, 9) for s, d1, d2 in
                        ((0xB0, 1, 127), (0xB0, 7, 0), (0xB0, 10, 127), (0xB0, 64, 127), (0xB0, 91, 127),
                         (0xB0, 93, 127), (0xB0, 101, 0), (0xB0, 100, 0), (0xB0, 6, 24), (0xE0, 127, 127),
                         (0xD0, 127, 0), (0xA0, 60, 127), (0x90, 60, 127), (0xB0, 120, 0), (0xB0, 121, 0)))
    write("events", "controllers", head(0x1D, 5, 30, 24, 600000) + controls)
    write("events", "huge_tick", head(0x02, 15, 0, 1, 0xFFFFFF) + ev(0, 0, 0x90, 60, 100) + ev(0xFFFFFFFF, 0, 0x80, 60, 0))
    write("events", "zero_timing", head(0x00, 1, 0, 0, 0) + notes)


# ---- SoundFont 2 -----------------------------------------------------------------------------

def chunk(cid, data):
    out = cid + struct.pack("<I", len(data)) + data
    return out + (b"\0" if len(data) & 1 else b"")


def riff_list(kind, chunks):
    return chunk(b"LIST", kind + b"".join(chunks))


def name20(text):
    return text.encode().ljust(20, b"\0")


def tiny_sf2():
    """One looped sine played by program 0 and a kit (bank 128) whose keys 35-40 play it unlooped."""
    points = 200
    smpl = b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * i / 20))) for i in range(points + 46))
    phdr = (name20("Sine") + struct.pack("<HHHIII", 0, 0, 0, 0, 0, 0)
            + name20("Kit") + struct.pack("<HHHIII", 0, 128, 1, 0, 0, 0)
            + name20("EOP") + struct.pack("<HHHIII", 0, 0, 2, 0, 0, 0))
    pbag = struct.pack("<6H", 0, 0, 1, 0, 2, 0)
    pgen = struct.pack("<6H", 41, 0, 41, 1, 0, 0)
    inst = name20("sine") + struct.pack("<H", 0) + name20("drum") + struct.pack("<H", 1) + name20("EOI") + struct.pack("<H", 2)
    ibag = struct.pack("<6H", 0, 0, 3, 0, 6, 0)
    igen = struct.pack("<14H", 54, 1, 48, 30, 53, 0, 43, 35 | 40 << 8, 17, 250, 53, 0, 0, 0)
    shdr = (name20("sine") + struct.pack("<IIIII", 0, points, 40, 180, 22050) + bytes([60, 0]) + struct.pack("<HH", 0, 1)
            + name20("EOS") + bytes(26))
    body = (b"sfbk" + riff_list(b"INFO", [chunk(b"ifil", struct.pack("<HH", 2, 1))])
            + riff_list(b"sdta", [chunk(b"smpl", smpl)])
            + riff_list(b"pdta", [chunk(b"phdr", phdr), chunk(b"pbag", pbag), chunk(b"pmod", bytes(10)),
                                   chunk(b"pgen", pgen), chunk(b"inst", inst), chunk(b"ibag", ibag),
                                   chunk(b"imod", bytes(10)), chunk(b"igen", igen), chunk(b"shdr", shdr)]))
    return b"RIFF" + struct.pack("<I", len(body)) + body


def sf2_seeds():
    sf2 = tiny_sf2()
    write("sf2_import", "tiny", sf2)
    for n in (12, 100, len(sf2) // 2, len(sf2) - 60, len(sf2) - 1):
        write("sf2_import", "truncated_%d" % n, sf2[:n])
    lying = bytearray(sf2)
    lying[4:8] = struct.pack("<I", 0x7FFFFFF0)
    write("sf2_import", "riff_size_lies", lying)


# ---- G.711 ------------------------------------------------------------------------------------

def g711_seeds():
    write("g711", "alaw_all_codes", bytes([0, 0, 40]) + bytes(range(256)))
    write("g711", "ulaw_all_codes", bytes([1, 0, 57]) + bytes(range(256)))
    ramp = b"".join(struct.pack("<h", v) for v in range(-32768, 32768, 257))
    write("g711", "ulaw_ramp", bytes([1, 7, 63]) + ramp)
    write("g711", "alaw_extremes", bytes([0, 3, 56]) + struct.pack("<8h", -32768, 32767, 0, -1, 1, -8, 8, 4095))
    write("g711", "bad_law", bytes([230, 0, 0]) + bytes(range(16)))
    write("g711", "bad_count", bytes([1, 252, 10]) + bytes(8))
    write("g711", "one_byte", bytes([0, 0, 57, 0x55]))


if __name__ == "__main__":
    smf_seeds(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/planetblupi/music")
    events_seeds()
    sf2_seeds()
    g711_seeds()
