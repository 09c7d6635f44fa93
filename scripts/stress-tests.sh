#!/usr/bin/env bash
# Runs the whole test suite N times (default 20) the way a small CI machine
# sees it: pinned to two cores that two busy processes keep loaded. Prints every
# test that failed, with how often; exits non-zero when any did.
#
#   scripts/stress-tests.sh [N]
#
# Settings (environment): STRESS_CPUS the two cores to use (default: the last
# two this process may run on), STRESS_JOBS ctest's parallelism (default 6, as
# the test command runs on two cores), BUILD_DIR (default build), BUILD_JOBS
# (default 4), STRESS_TESTS a ctest -R pattern to run only those rows
# (default: the whole suite). Each failed
# round's output is kept in $BUILD_DIR/stress/cpus-A-B/round-K.log.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds="${1:-20}"
if ! [[ "$rounds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [rounds]" >&2
  exit 2
fi
build="${BUILD_DIR:-build}"
jobs="${STRESS_JOBS:-6}"
only=()
if [ -n "${STRESS_TESTS:-}" ]; then only=(-R "$STRESS_TESTS"); fi

if [ -z "${STRESS_CPUS:-}" ]; then
  # The last two cores of those this process may use, so that the rest of a
  # shared machine stays usable.
  mapfile -t allowed < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
  if [ "${#allowed[@]}" -lt 2 ]; then
    echo "need at least two cores" >&2
    exit 2
  fi
  STRESS_CPUS="${allowed[-2]},${allowed[-1]}"
fi

cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"${BUILD_JOBS:-4}"

# One folder per pair of cores: runs on other cores keep their logs.
logs="$build/stress/cpus-${STRESS_CPUS//,/-}"
rm -rf "$logs"
mkdir -p "$logs"

busy=()
stop_busy() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap stop_busy EXIT
trap 'exit 130' INT TERM
for _ in 1 2; do
  taskset -c "$STRESS_CPUS" sh -c 'while :; do :; done' &
  busy+=("$!")
done

declare -A failures=()
failed_rounds=0
echo "Running the suite${STRESS_TESTS:+ (rows matching $STRESS_TESTS)} $rounds times on cores $STRESS_CPUS (with 2 busy processes, ctest -j$jobs)"
for ((round = 1; round <= rounds; round++)); do
  log="$logs/round-$round.log"
  began=$SECONDS
  if taskset -c "$STRESS_CPUS" ctest --test-dir "$build" -j"$jobs" "${only[@]}" --output-on-failure >"$log" 2>&1; then
    echo "round $round/$rounds: passed ($((SECONDS - began)) s)"
    rm -f "$log"
    continue
  fi
  failed_rounds=$((failed_rounds + 1))
  # The names from this round's own summary ("  42 - Name (Failed)"), so that
  # runs on other cores of the same build cannot mix theirs in.
  mapfile -t names < <(sed -n '/^The following tests FAILED:/,$s/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' "$log")
  if [ "${#names[@]}" -eq 0 ]; then names=("(ctest itself failed; see $log)"); fi
  for name in "${names[@]}"; do failures["$name"]=$(( ${failures["$name"]:-0} + 1 )); done
  echo "round $round/$rounds: FAILED ($((SECONDS - began)) s): ${names[*]}  [$log]"
done

stop_busy
echo
if [ "$failed_rounds" -eq 0 ]; then
  echo "No failures in $rounds rounds."
  exit 0
fi
echo "Failures in $failed_rounds of $rounds rounds:"
for name in "${!failures[@]}"; do
  printf '%5d  %s\n' "${failures[$name]}" "$name"
done | sort -rn
exit 1
