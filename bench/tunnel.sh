#!/usr/bin/env bash
# Tunnel throughput and time to the first byte against the relay port and
# haproxy terminating TLS, all measured in this run with the same load
# generator and sink.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/tunnel.py "$@"
