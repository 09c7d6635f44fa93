#!/usr/bin/env bash
# The recognisers' front-end cost, warm and as the first call of a fresh
# process, with glibc's default allocator settings and with memory returned
# eagerly (MALLOC_MMAP_THRESHOLD_=131072), for one or more builds of
# asr_features_bench side by side in the same run.
# Usage: scripts/bench-features-cold.sh [-n RUNS] BENCH [BENCH...]
# Prints, per binary, setting and row: the median ms per second of audio.
set -euo pipefail
runs=15
if [[ "${1:-}" == "-n" ]]; then runs=$2; shift 2; fi
[[ $# -ge 1 ]] || { echo "usage: $0 [-n RUNS] BENCH [BENCH...]" >&2; exit 2; }

value() {  # the ms_per_audio_s counter of one row, from the benchmark's JSON
  python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["benchmarks"][0]["ms_per_audio_s"])'
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

printf '%-28s %-10s %-32s %s\n' binary malloc row ms_per_audio_s
for setting in default eager; do
  for row in SenseVoiceFeatures10s ParakeetWaveform10s SenseVoiceFeaturesFirstCall10s ParakeetWaveformFirstCall10s; do
    for bench in "$@"; do
      envs=()
      [[ $setting == eager ]] && envs=(MALLOC_MMAP_THRESHOLD_=131072)
      if [[ $row == *FirstCall* ]]; then
        # One fresh process per sample: the first call is all it measures.
        for ((i = 0; i < runs; ++i)); do
          env "${envs[@]}" "$bench" --benchmark_filter="^$row(/|\$)" --benchmark_format=json 2>/dev/null | value
        done | median
      else
        for ((i = 0; i < 3; ++i)); do
          env "${envs[@]}" "$bench" --benchmark_filter="^$row(/|\$)" --benchmark_format=json 2>/dev/null | value
        done | median
      fi | xargs printf '%-28s %-10s %-32s %s\n' "$(basename "$(dirname "$bench")")/$(basename "$bench")" "$setting" "$row"
    done
  done
done
