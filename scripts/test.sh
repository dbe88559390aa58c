#!/usr/bin/env bash
# Installs dependencies, builds and runs the whole test suite.
#   scripts/test.sh            normal build (build/)
#   scripts/test.sh --asan     ASan+UBSan build (build-asan/)
# Both builds treat warnings as errors. Exits non-zero when the build or any
# test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

variant=normal
case "${1:-}" in
  "") ;;
  --asan) variant=asan ;;
  *) echo "usage: $0 [--asan]" >&2; exit 2 ;;
esac

scripts/install-deps.sh

# The build machines have 2 cores shared with others: never more than 2 jobs.
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 2 ] && jobs=2
args=(-G Ninja -DTOLVA_WERROR=ON)
dir=build
if [ "$variant" = asan ]; then
  dir=build-asan
  args+=(-DTOLVA_SANITIZE=ON -DTOLVA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
  # The same settings as cmake/TolvaTest.cmake gives its tests, for every
  # test and the programs they start (tests added with plain add_test too).
  export ASAN_OPTIONS="verify_asan_link_order=0:fast_unwind_on_malloc=0:strict_string_checks=1:detect_stack_use_after_return=1:detect_leaks=1"
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi

cmake -S . -B "$dir" "${args[@]}"
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --no-tests=error
