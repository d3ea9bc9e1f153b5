#!/usr/bin/env bash
# The device benchmark: counts the 32-bit ARM instructions midirender executes on real songs under
# qemu-arm (an exact count, the same on every run), beside Sonivox EAS's armhf build rendering the
# same songs, and prints instructions per second of music, the ratios and, with --profile, where
# the instructions go.
#
#   bench/arm/run.sh [--quick] [--profile] [--builds baseline,neon] [--source DIR] [--work DIR] [song.mid ...]
#
# Builds (in build/arm-bench/, libraries and tools only): `baseline`, Debian's armhf target
# (ARMv7-A, Thumb-2, VFPv3-D16, no NEON), and `neon`, the same with -mfpu=neon. Banks: the built-in
# default bank and a TimGM6mb import. Each song is rendered at 22050 and 44100 Hz, effects off and
# on (reverb + chorus), 16-bit stereo, 64 voices; EAS (22050 Hz only, its packaged rate) with its
# built-in set. Without songs: four real songs from Debian's packages, sparse to dense, two of them
# setting a chorus depth. --quick: the baseline build, the built-in bank and 22050 Hz only.
# --source DIR builds another checkout of the project (say, an older commit) instead of this one,
# so that two versions can be compared; give each its own --work folder.
# Needs (as root it installs them): g++-arm-linux-gnueabihf qemu-user timgm6mb-soundfont
# simutrans-data openttd-openmsx pianobooster, and the armhf EAS packages
# (fetched with `apt-get download`, unpacked into the work folder, never installed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bench=$root/build/arm-bench
builds=baseline,neon
source_dir=$root
quick=0
profile=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) quick=1; builds=baseline; shift ;;
    --profile) profile=1; shift ;;
    --builds) builds=$2; shift 2 ;;
    --work) bench=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    --source) source_dir=$(cd "$2" && pwd); shift 2 ;;
    --help|-h) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "arm-bench: unknown option '$1' (see --help)" >&2; exit 2 ;;
    *) break ;;
  esac
done
songs=("$@")
if ((${#songs[@]} == 0)); then
  songs=(/usr/share/doc/pianobooster/courses/BoosterMusic/01-ClairDeLaLune.mid
         /usr/share/games/openttd/baseset/openmsx/keep_on_rolling.mid
         /usr/share/games/simutrans/music/10-Easy-driving.mid
         /usr/share/games/simutrans/music/12-Steamin-across-the-prairies.mid)
fi
IFS=, read -r -a build_list <<< "$builds"
for b in "${build_list[@]}"; do
  [[ $b == baseline || $b == neon ]] || { echo "arm-bench: unknown build '$b' (baseline, neon)" >&2; exit 2; }
done

packages=(g++-arm-linux-gnueabihf qemu-user timgm6mb-soundfont simutrans-data openttd-openmsx pianobooster)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if ((EUID != 0)); then echo "arm-bench: install ${missing[*]}" >&2; exit 1; fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
for f in "${songs[@]}" /usr/share/sounds/sf2/TimGM6mb.sf2; do
  [[ -f $f ]] || { echo "arm-bench: $f is missing" >&2; exit 1; }
done
mkdir -p "$bench"
sysroot=/usr/arm-linux-gnueabihf
toolchain=$source_dir/cmake/arm-linux-gnueabihf.cmake

# The counter: a QEMU TCG plugin, built for the host.
cc -O2 -fPIC -shared -o "$bench/insncount.so" "$here/insncount.c"

# The peer: Debian's armhf EAS library and headers, unpacked beside the builds.
peer=$bench/sonivox
if [[ ! -f $peer/usr/include/sonivox/eas.h ]]; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    if ((EUID != 0)); then echo "arm-bench: run 'dpkg --add-architecture armhf && apt-get update' as root" >&2; exit 1; fi
    dpkg --add-architecture armhf
    apt-get update -qq
  fi
  mkdir -p "$peer/debs"
  (cd "$peer/debs" && apt-get download -qq libsonivox3:armhf libsonivox-dev:armhf)
  for deb in "$peer"/debs/*.deb; do dpkg -x "$deb" "$peer"; done
fi
peer_lib=$peer/usr/lib/arm-linux-gnueabihf
arm-linux-gnueabihf-gcc -O2 -I"$peer/usr/include/sonivox" "$root/bench/peers/eas_render.c" \
  -L"$peer_lib" -lsonivox -o "$bench/eas_render"

# Our builds: the libraries and the tools only.
declare -A flags=([baseline]="" [neon]="-mfpu=neon")
for b in "${build_list[@]}"; do
  echo "arm-bench: building $b" >&2
  cmake -S "$source_dir" -B "$bench/$b" -G Ninja --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMEDIA_BUILD_TESTS=OFF -DMEDIA_BUILD_BENCHMARKS=OFF "-DCMAKE_C_FLAGS=${flags[$b]}" \
    "-DCMAKE_CXX_FLAGS=${flags[$b]}" >/dev/null
  cmake --build "$bench/$b" --target midirender mkbank >/dev/null
done
first=${build_list[0]}
if [[ ! -f $bench/timgm6mb.bank ]]; then
  echo "arm-bench: importing TimGM6mb" >&2
  qemu-arm -L "$sysroot" "$bench/$first/tools/mkbank" import-sf2 /usr/share/sounds/sf2/TimGM6mb.sf2 \
    -o "$bench/timgm6mb.bank" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Whether this midirender plays on after the last event by default; the peer stops there.
tail_option=()
if qemu-arm -L "$sysroot" "$bench/$first/tools/midirender" --help | grep -q -- '--no-tail'; then
  tail_option=(--no-tail)
fi

# count OUT_PREFIX PROGRAM ARGS...: instructions the program executes (written to OUT_PREFIX.count).
count() {
  local out=$1; shift
  local plugin="$bench/insncount.so,out=$out.count" debug=()
  ((profile)) && { plugin+=",profile=$out.prof"; debug=(-E LD_DEBUG=files); }
  qemu-arm -L "$sysroot" -E "LD_LIBRARY_PATH=$peer_lib" "${debug[@]}" \
    -plugin "$plugin" "$@" >/dev/null 2>"$out.err" ||
    { echo "arm-bench: failed: $*" >&2; cat "$out.err" >&2; exit 1; }
  awk '{ print $2 }' "$out.count"
}
# seconds WAV: the music a 16-bit WAV file holds
seconds() {
  python3 -c 'import sys, wave; w = wave.open(sys.argv[1]); print(w.getnframes() / w.getframerate())' "$1"
}

rates=(22050 44100)
banks=(builtin timgm6mb)
((quick)) && { rates=(22050); banks=(builtin); }
results=$work/results.txt   # build bank rate fx song insns seconds
: > "$results"
total_runs=$(( ${#songs[@]} * 2 * (${#build_list[@]} * ${#banks[@]} * ${#rates[@]} + 1) ))
run=0
for i in "${!songs[@]}"; do
  song=${songs[$i]}
  for fx in off on; do
    fx_args=(); [[ $fx == on ]] && fx_args=(--reverb --chorus)
    for b in "${build_list[@]}"; do
      for bank in "${banks[@]}"; do
        bank_args=(); [[ $bank == timgm6mb ]] && bank_args=(--bank "$bench/timgm6mb.bank")
        for rate in "${rates[@]}"; do
          run=$((run + 1)); printf '\r  run %d of %d' "$run" "$total_runs" >&2
          n=$(count "$work/ours-$b-$bank-$rate-$fx-$i" "$bench/$b/tools/midirender" --quiet "${tail_option[@]}" \
                --rate "$rate" "${bank_args[@]}" "${fx_args[@]}" "$song" "$work/out.wav")
          echo "$b $bank $rate $fx $i $n $(seconds "$work/out.wav")" >> "$results"
        done
      done
    done
    run=$((run + 1)); printf '\r  run %d of %d' "$run" "$total_runs" >&2
    eas_fx=(); [[ $fx == on ]] && eas_fx=(--effects)
    n=$(count "$work/eas-$fx-$i" "$bench/eas_render" "${eas_fx[@]}" "$song" "$work/out.wav")
    echo "eas builtin 22050 $fx $i $n $(seconds "$work/out.wav")" >> "$results"
  done
done
echo >&2
cp "$results" "$bench/results.txt"   # kept: build bank rate effects song-index instructions seconds

python3 - "$results" "${songs[@]}" <<'EOF'
import collections, os, sys
rows = [l.split() for l in open(sys.argv[1])]
songs = [os.path.basename(s) for s in sys.argv[2:]]
count = {}; music = {}
for b, bank, rate, fx, i, n, sec in rows:
    count[b, bank, rate, fx, int(i)] = int(n); music[b, bank, rate, fx, int(i)] = float(sec)
def per_second(key):
    return count[key] / music[key] / 1e6
print('Mega-instructions per second of music (32-bit ARM, whole process, 16-bit stereo, 64 voices);')
print('ratio = ours / Sonivox EAS at 22050 Hz (below 1: we execute fewer); 44100/22050 = our own ratio')
builds = sorted({r[0] for r in rows if r[0] != 'eas'}, key=lambda b: b != 'baseline')
banks = sorted({r[1] for r in rows if r[0] != 'eas'}, key=lambda b: b != 'builtin')
for fx in ('off', 'on'):
    print(f'\neffects {fx}')
    print(f'{"song":40s} {"EAS":>7s}' + ''.join(f' {b[:4]+"/"+k[:3]:>13s} {"ratio":>6s} {"44k/22k":>7s}' for b in builds for k in banks))
    tot = collections.Counter(); sec = collections.Counter()
    for i, name in enumerate(songs):
        e = ('eas', 'builtin', '22050', fx, i)
        line = f'{name[:40]:40s} {per_second(e):7.1f}'
        tot['eas'] += count[e]; sec['eas'] += music[e]
        for b in builds:
            for k in banks:
                o = (b, k, '22050', fx, i)
                h = (b, k, '44100', fx, i)
                tot[b, k] += count[o]; sec[b, k] += music[o]
                hi = f'{count[h] / count[o]:7.2f}' if h in count else f'{"-":>7s}'
                if h in count: tot[b, k, 'hi'] += count[h]
                line += f' {per_second(o):13.1f} {per_second(o) / per_second(e):6.2f} {hi}'
        print(line)
    line = f'{"all songs":40s} {tot["eas"] / sec["eas"] / 1e6:7.1f}'
    for b in builds:
        for k in banks:
            ours = tot[b, k] / sec[b, k] / 1e6
            hi = f'{tot[b, k, "hi"] / tot[b, k]:7.2f}' if tot[b, k, 'hi'] else f'{"-":>7s}'
            line += f' {ours:13.1f} {ours / (tot["eas"] / sec["eas"] / 1e6):6.2f} {hi}'
    print(line)
EOF

if ((profile)); then
  b=${build_list[0]}
  for fx in off on; do
    echo
    echo "Where the instructions go: $b build, built-in bank, 22050 Hz, effects $fx, all songs"
    args=()
    for i in "${!songs[@]}"; do args+=("$work/ours-$b-builtin-22050-$fx-$i.prof" "$work/ours-$b-builtin-22050-$fx-$i.err"); done
    python3 "$here/profile.py" "${args[@]}" --libdir "$bench/$b/midi" --top 25
  done
fi
