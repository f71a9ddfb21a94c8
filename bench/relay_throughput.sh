#!/usr/bin/env bash
# Relay throughput against haproxy (mode tcp), socat and a direct connection,
# all measured in this run with the same load generator and sink.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/relay_throughput.py "$@"
