#!/usr/bin/env bash
# Renders the same MIDI files with midirender and with the peer renderers from Debian's packages,
# on one core, and prints the CPU time of each whole process as times faster than real time.
#
#   bench/peers/run.sh [--build DIR] [--rounds N] [--renderers LIST] [--rates LIST] [song.mid ...]
#
# DIR is a build tree of the default preset (default: build/default). LIST is comma-separated:
# renderers out of midirender (the TimGM6mb import), midirender-default (the built-in bank), eas,
# wildmidi, fluidsynth and timidity (default: all; midirender, which the speed-ups are taken
# against, always runs), rates out of 22050 and 44100 (default: both). Each configuration is run in
# N rounds (default 3), every renderer once per song in each, and each song's fastest round counts:
# the machine's speed drifts, and rounds taken in turn spread that drift over all renderers alike.
# Without songs, the six ten-minute songs of planetblupi-music-midi are used. Needs: fluidsynth,
# timidity, wildmidi, freepats, timgm6mb-soundfont, libsonivox-dev, sox (see bench/peers/packages.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build/default
rounds=3
renderer_list=midirender,midirender-default,eas,wildmidi,fluidsynth,timidity
rate_list=22050,44100
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --renderers) renderer_list=$2; shift 2 ;;
    --rates) rate_list=$2; shift 2 ;;
    --help|-h) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "peers: --rounds wants a whole number of rounds, not '$rounds'" >&2; exit 2; }
renderers=(midirender)
IFS=, read -r -a wanted <<< "$renderer_list"
for name in "${wanted[@]}"; do
  case $name in
    midirender) ;;
    midirender-default|eas|wildmidi|fluidsynth|timidity) renderers+=("$name") ;;
    *) echo "peers: unknown renderer '$name' (see --help)" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a rates <<< "$rate_list"
for rate in "${rates[@]}"; do
  [[ $rate == 22050 || $rate == 44100 ]] || { echo "peers: unknown rate '$rate' (22050, 44100)" >&2; exit 2; }
done
songs=("$@")
if ((${#songs[@]} == 0)); then
  songs=(/usr/share/planetblupi/music/music00{4..9}.mid)
fi
sf2=/usr/share/sounds/sf2/TimGM6mb.sf2
for tool in fluidsynth timidity wildmidi soxi cc; do
  command -v "$tool" >/dev/null || { echo "peers: '$tool' is missing (apt-get install $(tr '\n' ' ' < "$here/packages.txt"))" >&2; exit 1; }
done
for f in "$sf2" /usr/include/sonivox/eas.h /etc/timidity/freepats.cfg "${songs[@]}"; do
  [[ -e $f ]] || { echo "peers: $f is missing" >&2; exit 1; }
done
midirender=$build/tools/midirender
mkbank=$build/tools/mkbank
[[ -x $midirender && -x $mkbank ]] || { echo "peers: build the default preset first (no $midirender)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -I/usr/include/sonivox "$here/eas_render.c" -lsonivox -o "$work/eas_render"
"$mkbank" import-sf2 "$sf2" -o "$work/timgm6mb.bank" >/dev/null
printf 'dir /usr/share/midi/freepats\nsource /etc/timidity/freepats.cfg\n' > "$work/wildmidi.cfg"
core=$(( $(nproc) - 1 ))

# cpu_seconds CMD...: user + system CPU time of the command, pinned to one core.
cpu_seconds() {
  /usr/bin/time -f '%U %S' -o "$work/time" taskset -c "$core" "$@" >/dev/null 2>"$work/stderr" ||
    { echo "peers: failed: $*" >&2; cat "$work/stderr" >&2; exit 1; }
  awk '{ printf "%.3f", $1 + $2 }' "$work/time"
}

# render NAME RATE EFFECTS SONG OUT: one renderer's command for one song.
render() {
  local name=$1 rate=$2 fx=$3 song=$4 out=$5
  local tim=d; [[ -n $fx ]] && tim=n   # TiMidity++: effect disabled or normal
  case $name in
    midirender) cpu_seconds "$midirender" --quiet --no-tail --rate "$rate" --bank "$work/timgm6mb.bank" \
                  ${fx:+--reverb --chorus} "$song" "$out" ;;
    midirender-default) cpu_seconds "$midirender" --quiet --no-tail --rate "$rate" ${fx:+--reverb --chorus} "$song" "$out" ;;
    fluidsynth) cpu_seconds fluidsynth -ni -q -r "$rate" -o synth.cpu-cores=1 -R "${fx:-0}" -C "${fx:-0}" \
                  -F "$out" "$sf2" "$song" ;;
    timidity) cpu_seconds timidity -c /etc/timidity/timgm6mb.cfg -s "$rate" -Ow -o "$out" \
                -EFreverb=$tim -EFchorus=$tim "$song" ;;
    wildmidi) cpu_seconds wildmidi -c "$work/wildmidi.cfg" -r "$rate" ${fx:+-b} -o "$out" "$song" ;;
    eas) cpu_seconds "$work/eas_render" ${fx:+--effects} "$song" "$out" ;;
  esac
}

printf '%d songs, the fastest of %d rounds each: %s\n' "${#songs[@]}" "$rounds" "${songs[*]}"
printf '%-8s %-7s %-19s %10s %10s %12s\n' rate effects renderer "CPU s" "x realtime" "our speed-up"
for rate in "${rates[@]}"; do
  for fx in "" 1; do
    declare -A best=() cpu=()   # renderer/song: its fastest round; renderer: the sum of those
    audio=0
    for ((round = 1; round <= rounds; round++)); do
      for i in "${!songs[@]}"; do
        for name in "${renderers[@]}"; do
          [[ $name == eas && $rate != 22050 ]] && continue   # the packaged library renders 22050 Hz only
          s=$(render "$name" "$rate" "$fx" "${songs[$i]}" "$work/out.wav")
          key=$name/$i
          if [[ -z ${best[$key]:-} ]] || awk -v a="$s" -v b="${best[$key]}" 'BEGIN { exit !(a < b) }'; then
            best[$key]=$s
          fi
          if [[ $name == midirender && $round == 1 ]]; then
            audio=$(awk -v a="$audio" -v b="$(soxi -D "$work/out.wav")" 'BEGIN { printf "%.3f", a + b }')
          fi
        done
      done
      echo "  ${rate} Hz, effects $([[ -n $fx ]] && echo on || echo off): round $round of $rounds done" >&2
    done
    for name in "${renderers[@]}"; do
      [[ -n ${best[$name/0]:-} ]] || continue
      total=0
      for i in "${!songs[@]}"; do total=$(awk -v a="$total" -v b="${best[$name/$i]}" 'BEGIN { printf "%.3f", a + b }'); done
      cpu[$name]=$total
    done
    for name in "${renderers[@]}"; do
      [[ -n ${cpu[$name]:-} ]] || continue
      awk -v r="$rate" -v fx="$([[ -n $fx ]] && echo on || echo off)" -v n="$name" -v c="${cpu[$name]}" -v a="$audio" \
          -v ours="${cpu[midirender]}" \
          'BEGIN { printf "%-8s %-7s %-19s %10.2f %10.0f %11.2fx\n", r, fx, n, c, a / c, c / ours }'
    done
    if ((${#songs[@]} > 1)); then   # each song's fastest CPU seconds, renderers in the order above
      for i in "${!songs[@]}"; do
        line=$(printf '  %-40s' "$(basename "${songs[$i]}")")
        for name in "${renderers[@]}"; do
          [[ -n ${best[$name/$i]:-} ]] && line+=$(printf ' %s %.3f' "$name" "${best[$name/$i]}")
        done
        echo "$line"
      done
    fi
    unset best cpu
  done
done
printf 'audio per configuration: %s s (the length of midirender'"'"'s output)\n' "$audio"
