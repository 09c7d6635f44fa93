#!/usr/bin/env bash
# Measures what a clean build costs on a small machine: a fresh clone of the
# current commit, configured and built with the compiler cache off, pinned to
# two cores. Prints the minutes of each phase and the slowest build steps.
#
#   scripts/build-time.sh [--ci] [--ref REV] [--keep]
#
#   --ci      run .ci/run itself in the clone instead (set-up, configure,
#             build, the whole suite) and print the minutes of each of those
#   --ref     the commit to measure (default: HEAD of this checkout; changes
#             not committed are not measured)
#   --keep    keep the clone and its build (path printed at the end)
#
# Settings (environment): BUILD_TIME_CPUS the cores to pin to (default: the
# last two this process may run on), BUILD_TIME_TMP where the clone goes
# (default: $TMPDIR or /tmp). The build uses ninja's own parallelism for those
# cores, as CI's `cmake --build build` does.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

# All of it in one function, read whole before it runs: a run takes the better
# part of an hour, and the checkout (this file too) may change meanwhile.
main() {
  ci=0
  ref=HEAD
  keep=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --ci) ci=1 ;;
      --ref) ref="${2:?--ref needs a commit}"; shift ;;
      --keep) keep=1 ;;
      *) echo "usage: $0 [--ci] [--ref REV] [--keep]" >&2; exit 2 ;;
    esac
    shift
  done

  cpus="${BUILD_TIME_CPUS:-}"
  if [ -z "$cpus" ]; then
    cpus="$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[-2:])))')"
  fi
  commit="$(git -C "$repo" rev-parse --verify "$ref^{commit}")"

  work="$(mktemp -d "${BUILD_TIME_TMP:-${TMPDIR:-/tmp}}/plinva-build-time.XXXXXX")"
  if [ "$keep" -eq 0 ]; then
    trap 'rm -rf "$work"' EXIT
  fi
  git clone --quiet --no-local --no-checkout "$repo" "$work/src"
  git -C "$work/src" checkout --quiet --detach "$commit"
  cd "$work/src"

  pinned=(taskset -c "$cpus" env CCACHE_DISABLE=1)
  # (The lists below read their whole input: a reader that stops early would
  # end the script through pipefail before it reports a failed run.)
  # Where the build's time went: the longest steps, from ninja's own log
  # (start and end in milliseconds; wall time, so parallel steps each count
  # in full).
  slowest_steps() {
    [ -f "$1" ] || return 0
    echo "slowest steps (s):"
    awk -F'\t' '!/^#/ { printf "%6.1f  %s\n", ($2 - $1) / 1000, $4 }' "$1" | sort -rn | sed -n 1,15p
  }
  minutes() { awk -v s="$1" 'BEGIN { printf "%.1f min", s / 60 }'; }
  now() { date +%s.%N; }
  elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }

  echo "commit $(git log --oneline -1 "$commit")"
  echo "cores $cpus ($("${pinned[@]}" nproc) seen), compiler cache off"
  echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"

  if [ "$ci" -eq 1 ]; then
    # Every output line gets the seconds since the start; the phases are told
    # apart by the first line each one prints.
    log="$work/ci.log"
    start="$(now)"
    set +e
    "${pinned[@]}" bash .ci/run 2>&1 | while IFS= read -r line; do
      printf '%s %s\n' "$(elapsed "$start" "$(now)")" "$line"
    done > "$log"
    status="${PIPESTATUS[0]}"
    set -e
    end="$(elapsed "$start" "$(now)")"
    configure_at="$(awk '$2 == "--" { print $1; exit }' "$log")"
    build_at="$(awk '/ -- Build files have been written to/ { print $1; exit }' "$log")"
    test_at="$(awk '$2 == "Test" && $3 == "project" { print $1; exit }' "$log")"
    echo "set-up:    $(minutes "${configure_at:-$end}")"
    if [ -n "$configure_at" ] && [ -n "$build_at" ]; then
      echo "configure: $(minutes "$((build_at - configure_at))")"
      echo "build:     $(minutes "$((${test_at:-$end} - build_at))")"
    fi
    if [ -n "$test_at" ]; then
      echo "suite:     $(minutes "$((end - test_at))")"
      grep -E 'tests passed|tests failed' "$log" | cut -d' ' -f2- || true
    fi
    echo "total:     $(minutes "$end")"
    slowest_steps build/.ninja_log
    # The suite's longest tests, from ctest's own lines ("Test #N: name ....
    # Passed 12.34 sec"); wall time, so tests run side by side each count
    # in full.
    if [ -n "$test_at" ]; then
      echo "slowest tests (s):"
      sed -nE 's/.* Test +#[0-9]+: ([^ ]+) \.* *(\*+)?([A-Za-z ]+[A-Za-z]) +([0-9.]+) sec.*/\4 \1 \3/p' "$log" |
        sort -rn | sed -n 1,15p | awk '{ printf "%6.1f  %s%s\n", $1, $2, ($3 == "Passed" ? "" : "  (" $3 ")") }'
    fi
    if [ "$status" -ne 0 ]; then
      echo ".ci/run failed (status $status); its last lines:"
      tail -n 40 "$log" | cut -d' ' -f2-
    fi
  else
    start="$(now)"
    "${pinned[@]}" cmake -S . -B build -G Ninja > "$work/configure.log" 2>&1 ||
      { tail -n 40 "$work/configure.log"; exit 1; }
    configured="$(now)"
    "${pinned[@]}" cmake --build build > "$work/build.log" 2>&1 ||
      { tail -n 40 "$work/build.log"; exit 1; }
    built="$(now)"
    status=0
    configure_s="$(elapsed "$start" "$configured")"
    build_s="$(elapsed "$configured" "$built")"
    echo "configure: $(minutes "$configure_s")"
    steps="$(grep -o '^\[[0-9]*/[0-9]*\]' "$work/build.log" | tail -n 1 | tr -d '[]' | cut -d/ -f2)"
    echo "build:     $(minutes "$build_s") (${steps:-?} steps)"
    echo "total:     $(minutes "$((configure_s + build_s))")"
    slowest_steps build/.ninja_log
  fi
  echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "$keep" -eq 1 ]; then
    echo "kept: $work"
  fi
  exit "$status"
}

main "$@"
