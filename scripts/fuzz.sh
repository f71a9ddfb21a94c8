#!/usr/bin/env bash
# Runs every libFuzzer harness for the given seconds, starting from its
# committed corpus. New inputs go to a scratch corpus beside the build, not
# into the repository; a crash leaves its input in build-fuzz/artifacts and
# fails the run. Usage: fuzz.sh <harness dir> <seconds> [name...]
set -euo pipefail
bin_dir=$1
seconds=$2
shift 2
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(dirname "$bin_dir")/fuzz-work"
mkdir -p "$work/artifacts"

names=("$@")
if [[ ${#names[@]} -eq 0 ]]; then
  for h in "$bin_dir"/fuzz_*; do names+=("$(basename "$h" | sed 's/^fuzz_//')"); done
fi

failed=()
for name in "${names[@]}"; do
  corpus="$root/fuzz/corpus/$name"
  scratch="$work/corpus/$name"
  mkdir -p "$corpus" "$scratch"
  dict=()
  [[ -f "$root/fuzz/dict/$name.dict" ]] && dict=(-dict="$root/fuzz/dict/$name.dict")
  echo "== $name: ${seconds}s"
  if ! "$bin_dir/fuzz_$name" "$scratch" "$corpus" "${dict[@]}" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/$name-" 2>"$work/$name.log"; then
    tail -n 60 "$work/$name.log" >&2
    failed+=("$name")
  fi
  grep -E 'stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb' "$work/$name.log" |
    sed "s/^/   /" || true
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: findings in ${failed[*]} (inputs in $work/artifacts)" >&2
  exit 1
fi
