#!/usr/bin/env bash
# Installs what is missing, then builds and runs everything a change must
# pass: the whole suite optimised, the tree's rules (layers, format,
# clang-tidy), the whole suite with ASan+UBSan, then every fuzz target
# briefly. Every stage runs even when an earlier one failed; the exit code is
# 0 only when all passed. Everything it writes stays under build/ (temporary
# files included: TMPDIR points into build/tmp). CMAKE_BUILD_PARALLEL_LEVEL
# bounds the parallel jobs of the builds, clang-tidy and the fuzzers
# (default: every core); ctest runs four times as many tests at a time plus
# six, at most 32 (PXK_TEST_JOBS), since most of the suite's tests wait on a
# simulated device or on the program's own time-outs rather than compute,
# and starts the longest ones first.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
test_jobs=${PXK_TEST_JOBS:-$((jobs * 4 + 6 < 32 ? jobs * 4 + 6 : 32))}
cat <<INTRO
scripts/test.sh: builds and tests everything, writing only under build/.
How long each stage takes on 8 and on 2 cores: README.md, "How long the
scripts take"; the first run also installs packages.
  1. packages the build needs (apt-get, only what is missing)
  2. optimised build (g++) and the whole suite, build/release
  3. layers, format and clang-tidy (scripts/check_style.sh)
  4. ASan+UBSan build (clang) and the whole suite, build/asan
  5. the $(ls fuzz/fuzz_*.cc 2>/dev/null | wc -l) fuzz targets, ${PXK_FUZZ_SECONDS:-10} s each on its seed corpus, ${jobs} at a time, build/fuzz
Building and fuzzing with ${jobs} jobs at a time (CMAKE_BUILD_PARALLEL_LEVEL), testing with ${test_jobs} (PXK_TEST_JOBS).
INTRO

source scripts/deps.sh
pxk_install_deps || { echo "Could not install the packages the build needs."; exit 1; }

# Temporary files of the tests and fuzzers stay inside the build folder.
export TMPDIR="$PWD/build/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"

failed=()
stage() {
  local name=$1; shift
  local start=$SECONDS
  echo
  echo "== $name"
  if "$@"; then
    echo "== $name: passed ($(( (SECONDS - start) / 60 )) min $(( (SECONDS - start) % 60 )) s)"
  else
    echo "== $name: FAILED"
    failed+=("$name")
  fi
}

# One build of CMakePresets.json: configure, build, run the whole suite.
# ctest orders the tests by the times of its last run (CTestCostData.txt);
# a fresh build starts from the times kept in tests/ctest_costs.txt, so the
# longest tests start first and none of them holds up the end of the run.
run_suite() {
  local preset=$1 costs=build/$1/Testing/Temporary/CTestCostData.txt
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j "$jobs" &&
    { [ -f "$costs" ] || { mkdir -p "$(dirname "$costs")" && cp tests/ctest_costs.txt "$costs"; }; } &&
    ctest --preset "$preset" -j "$test_jobs"
}

stage "optimised suite (build/release)" run_suite release
stage "layers, format and clang-tidy" scripts/check_style.sh build/release
stage "ASan+UBSan suite (build/asan)" run_suite asan
if [ -x scripts/fuzz.sh ]; then
  stage "fuzzing (build/fuzz)" scripts/fuzz.sh
fi

rm -rf "$TMPDIR"
echo
if [ ${#failed[@]} -gt 0 ]; then
  printf 'Failed: %s\n' "${failed[@]}"
  exit 1
fi
echo "All suites passed."
