#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each briefly
# (PXK_FUZZ_SECONDS, default 10 s) on a copy of its seed corpus
# (fuzz/corpus/<target>/). Everything it writes stays under build/fuzz:
# the corpus copies, the targets' temporary files and any crash artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
ls fuzz/fuzz_*.cc >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPXK_FUZZ=ON -DPXK_TESTS=OFF -DPXK_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)"
seconds=${PXK_FUZZ_SECONDS:-10}
mkdir -p "$dir/artifacts"
for src in fuzz/fuzz_*.cc; do
  name=$(basename "$src" .cc)
  corpus=fuzz/corpus/$name
  work="$dir/work/$name"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/tmp"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work/corpus"/ 2>/dev/null || true
  echo "== $name ($seconds s)"
  TMPDIR="$PWD/$work/tmp" "$dir/fuzz/$name" -max_total_time="$seconds" -print_final_stats=0 \
    -artifact_prefix="$dir/artifacts/$name-" "$work/corpus" 2>&1 | tail -n 3
  rm -rf "$work"
done
rmdir "$dir/work" 2>/dev/null || true
