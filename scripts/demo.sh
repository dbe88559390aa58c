#!/usr/bin/env bash
# Installs dependencies, builds, and runs the demo against a virtual token.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"
exec packaging/run-demo.sh build
