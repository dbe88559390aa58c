#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed budget.
#   scripts/fuzz.sh [seconds-per-target]
# Each target first replays its corpus fuzz/<area>/corpus (crashers found
# earlier are kept there as regression inputs), then fuzzes. A crash, leak,
# sanitizer report or hang fails the script; the reproducer is kept under
# build-fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${1:-30}
scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 2 ] && jobs=2
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTOLVA_WERROR=ON -DTOLVA_BUILD_FUZZ=ON -DTOLVA_BUILD_TESTS=OFF -DTOLVA_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "$jobs" --target tolva_fuzzers

trace_dir=$PWD/build-fuzz/fuzz-trace   # where the fuzz build's message service traces
artifacts=$PWD/build-fuzz/artifacts
targets=$(find build-fuzz/fuzz -type f -executable \( -name 'fuzz_*' -o -name '*_fuzz' \) | sort)
if [ -z "$targets" ]; then
  echo "fuzz.sh: no fuzz targets built" >&2
  exit 1
fi

status=0
for target in $targets; do
  name=$(basename "$target")
  corpus_src="fuzz/$(basename "$(dirname "$target")")/corpus"
  work=$(mktemp -d)
  log=$(mktemp)
  [ -d "$corpus_src" ] && cp -r "$corpus_src"/. "$work"/
  rm -rf "$trace_dir"
  mkdir -p "$artifacts/$name"
  echo "== $name: ${budget}s"
  # The trace grows by some MB per second: keep it short during long runs.
  ( while sleep 5; do [ -f "$trace_dir/MSP.txt" ] && : >"$trace_dir/MSP.txt"; done ) &
  trimmer=$!
  if ! "$target" -max_total_time="$budget" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$artifacts/$name/" "$work" >"$log" 2>&1; then
    tail -60 "$log"
    echo "fuzz.sh: $name FAILED; reproducer(s):" >&2
    ls -1 "$artifacts/$name" >&2 || true
    status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "$log" | tail -2 || true
  fi
  kill "$trimmer" 2>/dev/null || true
  wait "$trimmer" 2>/dev/null || true
  rm -rf "$work" "$log" "$trace_dir"
done
exit $status
