#!/usr/bin/env bash
# Builds pxk and runs its main job: FILEINFO on a sample hardware-version
# file that our sample generator writes from the format rules.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
pxk_install_deps
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DPXK_TESTS=OFF -DPXK_BENCH=OFF >/dev/null
cmake --build build/demo -j "$(nproc 2>/dev/null || echo 2)" --target pxk pxk-sample >/dev/null
./build/demo/app/sample/pxk-sample build/demo/sample.hwv
./build/demo/app/pxk FILEINFO build/demo/sample.hwv "$@"
