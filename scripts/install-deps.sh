#!/usr/bin/env bash
# Installs the Debian packages the relay needs to build, run and test, then
# the npm packages pinned in package-lock.json into node_modules/ (hls.js,
# which the build embeds in the player page; playwright-core for its test).
# Idempotent: only missing packages are fetched, and apt-get update runs at
# most once per call. Pass "bench" to add the benchmark peers, "fuzz" for clang and libFuzzer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libc-ares-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format openssl
  python3 python3-gi gir1.2-gst-rtsp-server-1.0
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav ffmpeg glib-networking
  curl chromium
  libpugixml-dev iproute2
  libargon2-dev libutf8proc-dev python3-cryptography
  zbar-tools qrencode
  coturn nftables
  # The router of the port-mapping tests, run only inside their namespaces;
  # installed non-interactively, Debian leaves its service off.
  miniupnpd miniupnpd-nftables miniupnpc natpmpc
)
case "${1:-}" in
  bench) packages+=(iperf3 socat haproxy procps time wrk nginx) ;;
  fuzz) packages+=(clang-16 libclang-rt-16-dev llvm-16) ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Debian's npm (and its nodejs) unless a node installation already brings one.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# coturn is a STUN server for the reachability tests, started by them in
# network namespaces; its own service would listen on every interface.
if command -v systemctl >/dev/null 2>&1 && [[ -d /run/systemd/system ]]; then
  if systemctl is-enabled --quiet coturn 2>/dev/null || systemctl is-active --quiet coturn 2>/dev/null; then
    as_root=""
    if [[ $(id -u) -ne 0 ]]; then as_root="sudo"; fi
    $as_root systemctl disable --now coturn >/dev/null 2>&1 || true
  fi
fi

# npm ci starts node_modules/ afresh; a copy of the lock file it was made
# from tells whether it is still current.
stamp="$root/node_modules/.installed-lock.json"
if ! cmp -s "$root/package-lock.json" "$stamp"; then
  echo "installing npm packages from package-lock.json" >&2
  (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$root/package-lock.json" "$stamp"
fi
