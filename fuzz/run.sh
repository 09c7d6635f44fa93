#!/usr/bin/env bash
# Builds the fuzz harnesses (an instrumented build in build-fuzz/, see
# fuzz/CMakeLists.txt) and runs each for a given time.
#
#   fuzz/run.sh SECONDS [HARNESS...]
#
# All harnesses when none is named. PLINVA_FUZZ_PARALLEL harnesses run at a
# time (default 3: the machine is shared). The corpus grows in
# build-fuzz/fuzz-corpus/<harness>, findings land in
# build-fuzz/fuzz-findings/<harness>/ with the log beside them; a finding
# becomes a case of the ordinary test suite. Exits 1 when anything was found.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PLINVA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:?usage: fuzz/run.sh SECONDS [HARNESS...]}"
shift
parallel="${PLINVA_FUZZ_PARALLEL:-3}"

cmake -S "$root" -B "$build" -G Ninja -DPLINVA_BUILD_FUZZ=ON -DPLINVA_BUILD_APP=OFF -DPLINVA_BUILD_TESTS=OFF \
  -DPLINVA_BUILD_BENCH=OFF >/dev/null
harnesses=("$@")
if [ "${#harnesses[@]}" -eq 0 ]; then
  for src in "$root"/fuzz/*_fuzz.cpp; do harnesses+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$build" -j"${PLINVA_FUZZ_BUILD_JOBS:-4}" --target "${harnesses[@]}"

run_one() {
  local name="$1"
  local corpus="$build/fuzz-corpus/$name" findings="$build/fuzz-findings/$name"
  mkdir -p "$corpus" "$findings"
  local seeds=()
  [ -d "$root/fuzz/seeds/$name" ] && seeds+=("$root/fuzz/seeds/$name")
  local options=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048
                 -max_len="${PLINVA_FUZZ_MAX_LEN:-16384}" -artifact_prefix="$findings/")
  [ -f "$root/fuzz/$name.dict" ] && options+=(-dict="$root/fuzz/$name.dict")
  [ -f "$root/fuzz/json.dict" ] && [ ! -f "$root/fuzz/$name.dict" ] && [[ "$name" != wav_fuzz ]] &&
    options+=(-dict="$root/fuzz/json.dict")
  # Sanitizers stop at the first fault; leaks count as findings too.
  ASAN_OPTIONS="abort_on_error=1:detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$build/fuzz/$name" "${options[@]}" "$corpus" "${seeds[@]}" >"$findings/run.log" 2>&1 || true
}

for name in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_one "$name" &
done
wait

status=0
printf '%-26s %14s %10s %9s\n' harness executions "exec/s" findings
for name in "${harnesses[@]}"; do
  log="$build/fuzz-findings/$name/run.log"
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
  rate="$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
  found="$(find "$build/fuzz-findings/$name" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)"
  printf '%-26s %14s %10s %9s\n' "$name" "$execs" "$rate" "$found"
  [ "$found" -eq 0 ] || status=1
done
exit "$status"
