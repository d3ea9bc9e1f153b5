#!/usr/bin/env bash
# Runs one fuzz target for a fixed time over its seeds and regressions, at the lowest priority.
#
#   fuzz/run.sh TARGET SECONDS [libFuzzer options...]
#
# Needs the fuzz build (cmake --preset fuzz && cmake --build --preset fuzz). The committed corpus is
# only read: new inputs and any crash, hang or leak go to a work directory, FUZZ_WORK/TARGET
# (default: a fresh temporary directory), whose path is printed. Exits non-zero on a fault.
set -euo pipefail
if [[ $# -lt 2 ]]; then
  echo "usage: fuzz/run.sh TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${FUZZ_BUILD:-$root/build/fuzz}/fuzz/fuzz_$target
if [[ ! -x $binary ]]; then
  echo "$binary: not built (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
  exit 1
fi
work=${FUZZ_WORK:-$(mktemp -d)}/$target
mkdir -p "$work/corpus" "$work/artifacts"
echo "fuzz $target for ${seconds} s: new inputs in $work/corpus, faults in $work/artifacts"

seeds=("$root/fuzz/corpus/$target")
[[ -d $root/fuzz/regressions/$target ]] && seeds+=("$root/fuzz/regressions/$target")
status=0
nice -n 19 "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "${seeds[@]}" >"$work/log" 2>&1 || status=$?
# The coverage at the start and at the end and the run's figures, then any fault in full.
grep -E '^#[0-9]+[[:space:]]+INITED' "$work/log" | head -n 1 || true
grep -E '^#[0-9]+' "$work/log" | tail -n 1 || true
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/log" || true
if [[ $status -ne 0 ]]; then
  tail -n 60 "$work/log" >&2
  ls -l "$work/artifacts" >&2
  echo "fuzz $target: fault found (exit $status); inputs in $work/artifacts" >&2
fi
exit $status
