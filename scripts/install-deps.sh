#!/usr/bin/env bash
# Installs the Debian packages the relay needs to build, run and test.
# Idempotent: only missing packages are fetched, and apt-get update runs at
# most once per call. Pass "bench" to add the benchmark peers, "fuzz" for clang and libFuzzer.
set -euo pipefail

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
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
