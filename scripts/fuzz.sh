#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each briefly
# (PXK_FUZZ_SECONDS, default 10 s) on a copy of its seed corpus
# (fuzz/corpus/<target>/). Everything it writes stays under build/fuzz:
# the corpus copies, the targets' temporary files and any crash artifacts.
# CMAKE_BUILD_PARALLEL_LEVEL bounds the build's jobs and how many targets
# run at once (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
ls fuzz/fuzz_*.cc >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
dir=build/fuzz
cmake --preset fuzz >/dev/null   # build/fuzz: clang, -DPXK_FUZZ=ON
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
names=()
for src in fuzz/fuzz_*.cc; do names+=("$(basename "$src" .cc)"); done
# The fuzz targets alone: the programs and the simulated devices are not
# needed here.
cmake --build "$dir" -j "$jobs" --target "${names[@]}"
seconds=${PXK_FUZZ_SECONDS:-10}
mkdir -p "$dir/artifacts"

# One target on its own copy of the corpus; its output goes to its log.
fuzz_one() {
  local name=$1 work="$dir/work/$1"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/tmp"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name"/. "$work/corpus"/ 2>/dev/null || true
  TMPDIR="$PWD/$work/tmp" "$dir/fuzz/$name" -max_total_time="$seconds" -print_final_stats=0 \
    -artifact_prefix="$dir/artifacts/$name-" "$work/corpus" >"$dir/work/$name.log" 2>&1
}

# Each target is a single process: $jobs of them run at once,
# each for its full time. Their logs are shown in order once all have ended.
declare -A pids=()
for name in "${names[@]}"; do
  while [ "$(jobs -pr | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$name" &
  pids[$name]=$!
done
failed=()
for name in "${names[@]}"; do
  status=0
  wait "${pids[$name]}" || status=$?
  echo "== $name ($seconds s)"
  tail -n 3 "$dir/work/$name.log"
  if [ "$status" -ne 0 ]; then
    echo "== $name: FAILED (exit $status)"
    failed+=("$name")
  fi
  rm -rf "$dir/work/$name" "$dir/work/$name.log"
done
rmdir "$dir/work" 2>/dev/null || true
[ ${#failed[@]} -eq 0 ]
