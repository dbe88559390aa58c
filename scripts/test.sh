#!/usr/bin/env bash
# Installs dependencies, builds and runs the whole test suite.
#   scripts/test.sh            normal build (build/)
#   scripts/test.sh --asan     ASan+UBSan build (build-asan/)
set -euo pipefail
cd "$(dirname "$0")/.."

variant=normal
[ "${1:-}" = "--asan" ] && variant=asan

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
args=(-G Ninja -DTOLVA_WERROR=ON)
dir=build
if [ "$variant" = asan ]; then
  dir=build-asan
  args+=(-DTOLVA_SANITIZE=ON -DTOLVA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
fi

cmake -S . -B "$dir" "${args[@]}"
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --no-tests=error
