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
findings="$work/findings.txt"
: >"$findings"
for name in "${names[@]}"; do
  corpus="$root/fuzz/corpus/$name"
  scratch="$work/corpus/$name"
  mkdir -p "$corpus" "$scratch"
  dict=()
  [[ -f "$root/fuzz/dict/$name.dict" ]] && dict=(-dict="$root/fuzz/dict/$name.dict")
  echo "== $name: ${seconds}s"
  touch "$work/started"
  if ! "$bin_dir/fuzz_$name" "$scratch" "$corpus" "${dict[@]}" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/$name-" 2>"$work/$name.log"; then
    tail -n 60 "$work/$name.log" >&2
    # The cause and the input itself, gathered for the end of the output, so
    # a finding on another machine can be replayed here from the log alone.
    {
      echo "== $name"
      grep -E 'fuzz check failed|terminate called|what\(\)|ERROR: |runtime error|SUMMARY' "$work/$name.log" | head -n 10 || true
      find "$work/artifacts" -name "$name-*" -newer "$work/started" -type f | while read -r a; do
        echo "input $(basename "$a") ($(stat -c %s "$a") bytes), hex:"
        head -c 8192 "$a" | od -An -tx1 -v | tr -d ' \n' | fold -w 128
        echo
      done
    } >>"$findings"
    failed+=("$name")
  fi
  grep -E 'stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb' "$work/$name.log" |
    sed "s/^/   /" || true
done
if [[ ${#failed[@]} -gt 0 ]]; then
  cat "$findings" >&2
  echo "fuzz: findings in ${failed[*]} (inputs in $work/artifacts)" >&2
  exit 1
fi
