#!/usr/bin/env bash
# Prepares a fresh Debian 12 machine (as root) for building, testing and running
# the application. Safe to run again: every step checks before it acts.
set -euo pipefail

# Everything below installs system-wide.
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

ORT_VERSION="1.30.0"
ORT_SUITE="trixie"
ORT_ROOT="${ONNXRUNTIME_ROOT:-/var/cache/plinva/onnxruntime-${ORT_VERSION}}"

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libboost-dev
  libspdlog-dev libfmt-dev libyaml-cpp-dev libpcre2-dev zlib1g-dev libbrotli-dev
  libstb-dev libfftw3-dev libsoxr-dev libmd4c-dev libgumbo-dev libopencc-dev libicu-dev
  libsodium-dev libwebp-dev libswscale-dev libturbojpeg0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libpulse-dev pulseaudio-utils pulseaudio libx11-dev libxext-dev libxtst-dev libxi-dev libxrandr-dev libxcomposite-dev libsecret-1-dev libatspi2.0-dev
  python3 python3-onnx python3-numpy npm
  xvfb openbox chromium espeak-ng sox x11-xkb-utils xterm xdotool
  dbus-daemon gnome-keyring at-spi2-core python3-gi gir1.2-gtk-3.0
  libclang-rt-14-dev
  # The thread-safety analysis of the test suite (tools/check_thread_safety.py).
  clang
  # The Chinese edition's texts: without a CJK font WebKitGTK draws them blank.
  fonts-noto-cjk fontconfig
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # npm may come with the image's own Node.js instead of Debian's package.
    if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# ONNX Runtime: Debian 12 does not package it. Headers come from the next suite's
# -dev package read through a private apt list (the system's sources stay as they
# are); the shared library comes from the Node.js binding, which runs here.
if [ ! -f "$ORT_ROOT/lib/libonnxruntime.so.1" ] || [ ! -f "$ORT_ROOT/include/onnxruntime_cxx_api.h" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  uri=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    if grep -q '^Suites:.*bookworm\b' "$f" || grep -q '^Suites:.*bookworm ' "$f"; then
      uri="$(awk '/^URIs:/{print $2; exit}' "$f")"
      [ -n "$uri" ] && break
    fi
  done
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri="$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)"
  fi
  if [ -z "$uri" ]; then
    echo "setup: no Debian source found in the apt configuration" >&2
    exit 1
  fi
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/dl"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat > "$work/sources.list" <<LIST
deb [signed-by=$keyring] $uri $ORT_SUITE main
LIST
  apt_opts=(-o "Dir::Etc::sourcelist=$work/sources.list" -o Dir::Etc::sourceparts=/dev/null
            -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
            -o APT::Get::List-Cleanup=0 -o APT::Sandbox::User=root)
  apt-get "${apt_opts[@]}" update -q
  (cd "$work/dl" && apt-get "${apt_opts[@]}" download libonnxruntime-dev)
  dpkg -x "$work"/dl/libonnxruntime-dev_*.deb "$work/dev"
  hdr="$(dirname "$(find "$work/dev" -name onnxruntime_cxx_api.h | head -1)")"
  (cd "$work" && npm pack --silent "onnxruntime-node@${ORT_VERSION}" >/dev/null)
  tar -xzf "$work"/onnxruntime-node-*.tgz -C "$work"
  mkdir -p "$ORT_ROOT.tmp/include" "$ORT_ROOT.tmp/lib"
  cp -r "$hdr"/. "$ORT_ROOT.tmp/include/"
  cp "$work/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ORT_ROOT.tmp/lib/"
  ln -sf libonnxruntime.so.1 "$ORT_ROOT.tmp/lib/libonnxruntime.so"
  rm -rf "$ORT_ROOT"
  mv "$ORT_ROOT.tmp" "$ORT_ROOT"
  echo "setup: ONNX Runtime ${ORT_VERSION} in $ORT_ROOT"
fi

# The front end's npm packages, from the lock file; the build later installs
# them again from npm's cache without the network.
bash "$(dirname "$0")/frontend_deps.sh"
