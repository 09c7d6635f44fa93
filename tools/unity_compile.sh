#!/usr/bin/env bash
# Compiler launcher of every C++ compile (cmake/BuildSpeed.cmake sets it).
#
# A grouped (unity) source includes several files of one folder, so that the
# headers and templates they share are compiled once. Files that compile on
# their own can still clash when compiled together: two helpers of the same
# name in anonymous namespaces, say. Then this compiles the group's files one
# by one into the object the build expects, says which group clashed and
# goes on, so that a new file never breaks the build of files that are
# already there. A file that does not compile on its own fails as before.
#
# Everything else passes straight through. The compiler cache (when used)
# comes after this in the command; it needs these settings to cache compiles
# that use a precompiled header.
set -uo pipefail
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"

args=("$@")
out="" src="" dep=""
for ((i = 0; i < ${#args[@]} - 1; i++)); do
  case "${args[i]}" in
    -o) out="${args[i + 1]}" ;;
    -c) src="${args[i + 1]}" ;;
    -MF) dep="${args[i + 1]}" ;;
  esac
done
case "$src" in
  */Unity/unity_*_cxx.cxx) ;;
  *) exec "$@" ;;
esac

work="$(mktemp -d "${TMPDIR:-/tmp}/plinva-unity.XXXXXX")"
trap 'rm -rf "$work"' EXIT
if "$@" 2> "$work/group.err"; then
  cat "$work/group.err" >&2
  exit 0
fi

mapfile -t files < <(sed -n 's/^#include "\(.*\)"$/\1/p' "$src")
# The file the first error names goes first: where it has a fault of its own,
# that is reported at once.
first="$(grep -m 1 -oE '^[^ :]+\.(cpp|cc|cxx):[0-9]+:[0-9]+: error:' "$work/group.err" | cut -d: -f1)"
order=()
for ((k = 0; k < ${#files[@]}; k++)); do
  if [ "${files[k]}" = "$first" ]; then order=("$k" "${order[@]}"); else order+=("$k"); fi
done
parts=()
for k in "${order[@]}"; do
  one=("${args[@]}")
  for ((i = 0; i < ${#one[@]} - 1; i++)); do
    case "${one[i]}" in
      -o) one[i + 1]="$work/$k.o" ;;
      -c) one[i + 1]="${files[k]}" ;;
      -MF) one[i + 1]="$work/$k.d" ;;
    esac
  done
  # A file that fails on its own has a fault of its own: report it as usual.
  "${one[@]}" || exit 1
done
for ((k = 0; k < ${#files[@]}; k++)); do parts+=("$work/$k.o"); done
ld -r -o "$out" "${parts[@]}" || exit 1
if [ -n "$dep" ]; then
  # One rule: the object depends on what any of the files included.
  {
    printf '%s:' "$out"
    for ((k = 0; k < ${#files[@]}; k++)); do
      d="$(< "$work/$k.d")"
      printf ' \\\n%s' "${d#*:}"
    done
    printf '\n'
  } > "$dep"
fi
{
  echo "note: the files of ${src##*/} clash when compiled together; compiled them one by one."
  echo "note: rename what clashes, or list one of the files in PLINVA_UNITY_ALONE (cmake/BuildSpeed.cmake):"
  grep -m 5 -E 'error:' "$work/group.err" | sed 's/^/  /'
} >&2
exit 0
