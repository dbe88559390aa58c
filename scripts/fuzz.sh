#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed budget.
#   scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${1:-30}
scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTOLVA_BUILD_FUZZ=ON -DTOLVA_BUILD_TESTS=OFF -DTOLVA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "$jobs"
status=0
while IFS= read -r target; do
  name=$(basename "$target")
  corpus_src="fuzz/$(basename "$(dirname "$target")")/corpus"
  work=$(mktemp -d)
  [ -d "$corpus_src" ] && cp -r "$corpus_src"/. "$work"/
  echo "== $name: ${budget}s"
  if ! "$target" -max_total_time="$budget" -rss_limit_mb=2048 -print_final_stats=1 "$work" >"$work.log" 2>&1; then
    tail -50 "$work.log"; status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "$work.log" | tail -2 || true
  fi
  rm -rf "$work" "$work.log"
done < <(find build-fuzz/fuzz -type f -executable -name 'fuzz_*' | sort)
exit $status
