#!/usr/bin/env bash
# The relay's API against nginx serving the same bytes, under wrk.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/api_load.py "$@"
