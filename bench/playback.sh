#!/usr/bin/env bash
# Recordings played back through the relay's routes against nginx serving
# the same files, under wrk; and the playlist over a day and a week.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/playback.py "$@"
