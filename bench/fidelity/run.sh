#!/usr/bin/env bash
# Renders real songs, per-family test scales and a scale on every General MIDI program with
# midirender (built-in bank, TimGM6mb import, FluidR3 import) and with FluidSynth (the reference:
# FluidR3_GM; the baseline: TimGM6mb), all with effects off, and compares every render with the
# reference by ear-free metrics (fidelity.py).
#
#   bench/fidelity/run.sh [--build DIR] [--work DIR] [--bank NAME=FILE]... [--no-peers] [--only-ours]
#
# DIR is a build tree of the default preset (default: build/default); WORK (default:
# build/fidelity) keeps the song excerpts, the imported banks, every WAV and the results:
# WORK/out/table.md (the headline table and the targets), songs_summary.md, families.md and
# programs.md (every program).
# --bank NAME=FILE adds a midirender configuration ours_NAME with that bank (to try a bank out).
# --only-ours re-renders only the midirender configurations (the peers' WAVs are kept; only
# those missing are rendered).
# TiMidity++ with FluidR3 (tim_r3) is rendered too when timidity is installed, unless --no-peers.
# Needs the packages in bench/fidelity/packages.txt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build/default
work=$root/build/fidelity
peers=1
only_ours=0
extra=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --work) mkdir -p "$2"; work=$(cd "$2" && pwd); shift 2 ;;
    --bank) extra+=("$2"); shift 2 ;;
    --no-peers) peers=0; shift ;;
    --only-ours) only_ours=1; shift ;;
    --help|-h) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "fidelity: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

py=/usr/bin/python3
fid=("$py" "$here/fidelity.py")
r3=/usr/share/sounds/sf2/FluidR3_GM.sf2
tim=/usr/share/sounds/sf2/TimGM6mb.sf2
simu=/usr/share/games/simutrans/music
msx=/usr/share/games/openttd/baseset/openmsx
blupi=/usr/share/planetblupi/music
booster=/usr/share/doc/pianobooster/courses/BoosterMusic

# name|source|channels kept (empty: all): solo piano, orchestra, drum-heavy, rock, synth, jazz,
# boogie, folk, mallets; the solo piano is the two piano channels of a piano-and-bass blues.
songs=(
  "piano_solo|$simu/13-Stephenson-blues.mid|0,1"
  "orchestra_linns_basket|$msx/linns_basket.mid|"
  "drums_fast_route|$msx/the_fast_route.mid|"
  "rock_runaway|$simu/29-Runaway.mid|"
  "rock_needlessly_striking|$simu/24-needlessly-striking.mid|"
  "synth_above_the_sky|$simu/44-Above-the-sky.mid|"
  "synth_blupi009|$blupi/music009.mid|"
  "swing_simupolitan|$simu/09-Simupolitan-Swing.mid|"
  "boogie_marabi|$msx/boogi_marabi_redfarn.mid|"
  "folk_scarborough|$booster/05-ScarboroughFair.mid.gz|"
  "mallets_blupi008|$blupi/music008.mid|"
)

for tool in fluidsynth; do
  command -v "$tool" >/dev/null || { echo "fidelity: '$tool' is missing (apt-get install $(tr '\n' ' ' < "$here/packages.txt"))" >&2; exit 1; }
done
"$py" -c 'import numpy, scipy, matplotlib, mido' 2>/dev/null ||
  { echo "fidelity: $py lacks numpy, scipy, matplotlib or mido (apt-get install $(tr '\n' ' ' < "$here/packages.txt"))" >&2; exit 1; }
for s in "${songs[@]}"; do
  IFS='|' read -r _ src _ <<< "$s"
  [[ -e $src ]] || { echo "fidelity: $src is missing (apt-get install $(tr '\n' ' ' < "$here/packages.txt"))" >&2; exit 1; }
done
for f in "$r3" "$tim"; do [[ -e $f ]] || { echo "fidelity: $f is missing" >&2; exit 1; }; done
midirender=$build/tools/midirender
mkbank=$build/tools/mkbank
[[ -x $midirender && -x $mkbank ]] || { echo "fidelity: build midirender and mkbank first (no $midirender)" >&2; exit 1; }

mkdir -p "$work/mid" "$work/banks" "$work/wav" "$work/out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The inputs: excerpts of the songs (the first 61 s, so every renderer plays the same short file
# and a renderer's ending does not matter) and the family test files.
names=()
for s in "${songs[@]}"; do
  IFS='|' read -r name src channels <<< "$s"
  names+=("$name")
  if [[ $src == *.gz ]]; then gzip -dc "$src" > "$tmp/$name.mid"; src=$tmp/$name.mid; fi
  "${fid[@]}" excerpt "$src" "$work/mid/$name.mid" ${channels:+--channels "$channels"}
done
"${fid[@]}" make-tests "$work/mid" >/dev/null
inputs=("${names[@]}" fam_p000 fam_p024 fam_p040 fam_p048 fam_p056 fam_p065 fam_p073 fam_p080 fam_p088 fam_drums)
for p in $(seq -f '%03g' 0 127); do inputs+=("all_p$p"); done

# The banks: the built-in one as the build made it, the two SoundFonts as mkbank imports them now.
"$mkbank" import-sf2 "$tim" -o "$work/banks/timgm6mb.bank" >/dev/null
"$mkbank" import-sf2 "$r3" -o "$work/banks/fluidr3.bank" >/dev/null
ours=("default=$build/tools/default.bank" "tim=$work/banks/timgm6mb.bank" "r3=$work/banks/fluidr3.bank" "${extra[@]}")

render_ours() {  # NAME BANK
  mkdir -p "$work/wav/ours_$1"
  for i in "${inputs[@]}"; do
    nice -n 10 "$midirender" --quiet --rate 44100 --bank "$2" "$work/mid/$i.mid" "$work/wav/ours_$1/$i.wav"
  done
}
# The peers' renders: with --only-ours, only those missing.
kept() { ((only_ours)) && [[ -e $1 ]]; }
render_fluidsynth() {  # NAME SF2
  mkdir -p "$work/wav/$1"
  for i in "${inputs[@]}"; do
    kept "$work/wav/$1/$i.wav" && continue
    nice -n 10 fluidsynth -ni -q -r 44100 -R 0 -C 0 -F "$work/wav/$1/$i.wav" "$2" "$work/mid/$i.mid" >/dev/null
  done
}
render_timidity() {  # NAME SF2
  mkdir -p "$work/wav/$1"
  printf 'soundfont %s\n' "$2" > "$tmp/timidity.cfg"
  for i in "${inputs[@]}"; do
    kept "$work/wav/$1/$i.wav" && continue
    nice -n 10 timidity -c "$tmp/timidity.cfg" -s 44100 -Ow -o "$work/wav/$1/$i.wav" \
      -EFreverb=d -EFchorus=d "$work/mid/$i.mid" >/dev/null
  done
}

renderers=(fs_tim)
render_fluidsynth ref_fs_r3 "$r3"
render_fluidsynth fs_tim "$tim"
if ((peers)) && command -v timidity >/dev/null; then
  render_timidity tim_r3 "$r3"
  renderers+=(tim_r3)
fi
for o in "${ours[@]}"; do
  render_ours "${o%%=*}" "${o#*=}"
  renderers+=("ours_${o%%=*}")
done

list=$(IFS=,; echo "${renderers[*]}")
songlist=$(IFS=,; echo "${names[*]}")
nice -n 10 "${fid[@]}" songs --work "$work" --out "$work/out" --songs "$songlist" --renderers "$list" 2>/dev/null >/dev/null
nice -n 10 "${fid[@]}" families --work "$work" --out "$work/out" --renderers "$list" \
  --fig-renderers "fs_tim,ours_default,ours_r3" 2>/dev/null >/dev/null
"${fid[@]}" table --out "$work/out" --renderers "$list"
echo
nice -n 10 "${fid[@]}" programs --work "$work" --out "$work/out" --renderers "$list" 2>/dev/null
