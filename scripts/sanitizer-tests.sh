#!/usr/bin/env bash
# Builds the test suite with AddressSanitizer (leak checks included) and
# UndefinedBehaviorSanitizer in its own folder (build-asan/, see
# cmake/Sanitizers.cmake) and runs it: every test program and every program
# of ours that a test starts (the desktop tests' program, the fake Codex
# agent) is instrumented. Exits non-zero when a test failed or any process
# reported a finding; each report is printed at the end and kept in
# $BUILD_DIR/sanitizer-reports/.
#
#   scripts/sanitizer-tests.sh [CTEST ARGS...]   e.g. -R 'DictionaryDocument'
#
# Settings (environment): BUILD_DIR (default build-asan), BUILD_JOBS (default
# 4), TEST_JOBS (ctest's parallelism, default 4). What is not ours to find
# (the toolkit's leaks, third-party code) is suppressed in tools/sanitizers/,
# each entry with its reason. The checks of the sources (Layout.*, Build.*)
# and the front end's tests (Frontend.*) run no code of ours: the ordinary
# build runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build-asan}"
began=$SECONDS
cmake -S . -B "$build" -G Ninja -DPLINVA_SANITIZE=ON -DPLINVA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${BUILD_JOBS:-4}"
built=$((SECONDS - began))

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Reports go to files named after the program and its process id, so that a
# finding in a child whose output a test does not keep still counts.
log="log_path=$(pwd)/$reports/report:log_exe_name=1"
export ASAN_OPTIONS="$log${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="$log${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="$log${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# dlopen through the sanitizer's interceptor looks a library up by the
# interceptor's own search path, not the program's: ONNX Runtime, which the
# program opens by name from beside its run path, is found through the
# environment instead.
onnxruntime="$(sed -n 's/^ONNXRUNTIME_ROOT:PATH=//p' "$build/CMakeCache.txt")"
export LD_LIBRARY_PATH="$onnxruntime/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

status=0
ran=$SECONDS
ctest --test-dir "$build" -j"${TEST_JOBS:-4}" --output-on-failure -E '^(Frontend|Layout|Build)\.' "$@" || status=$?
tested=$((SECONDS - ran))

shopt -s nullglob
found=("$reports"/report.*)
for report in "${found[@]}"; do
  echo "=== $report"
  cat "$report"
done
echo "sanitizer build: ${built} s; suite: ${tested} s; ${#found[@]} report(s) in $reports"
if [ "${#found[@]}" -gt 0 ] && [ "$status" -eq 0 ]; then status=1; fi
exit "$status"
