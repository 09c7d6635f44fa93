#!/usr/bin/env bash
# Installs the front end's npm packages exactly as frontend/package-lock.json
# lists them, and only when the lock changed since the last install.
#   --offline   take the packages from npm's cache alone: the build runs this
#               and must not reach the network (scripts/setup.sh fills the cache).
set -euo pipefail
dir="$(cd "$(dirname "$0")/../frontend" && pwd)"
offline=()
if [ "${1:-}" = "--offline" ]; then offline=(--offline); fi

want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
marker="$dir/node_modules/.plinva-lock"
# Two builds of one tree may start this at once.
exec 9>"/tmp/plinva-npm-$(printf '%s' "$dir" | sha256sum | cut -c1-16).lock"
flock 9
if [ -f "$marker" ] && [ "$(cat "$marker")" = "$want" ]; then exit 0; fi
cd "$dir"
if ! npm ci --no-audit --no-fund --loglevel=error "${offline[@]}"; then
  if [ "${#offline[@]}" -gt 0 ]; then
    echo "frontend: the npm packages are not in npm's cache; run scripts/setup.sh once (it needs the registry)" >&2
  fi
  exit 1
fi
echo "$want" > "$marker"
