#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice:
# an optimised build and an ASan+UBSan build, in separate folders.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
pxk_install_deps

jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

run_suite build/release -DCMAKE_BUILD_TYPE=Release
run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DPXK_SANITIZE=ON -DPXK_BENCH=OFF

if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh
fi
echo "All suites passed."
