#!/usr/bin/env bash
# The tree's own rules, checked:
#   1. every include points down the layers (scripts/check_layers.sh);
#   2. every C++ file is formatted as .clang-format says (clang-format);
#   3. clang-tidy's checks of .clang-tidy pass on every file the build
#      compiles, where clang-tidy is installed.
# Usage: scripts/check_style.sh [build folder with compile_commands.json]
#        (default build/release; without one, step 3 is skipped with a note).
# CMAKE_BUILD_PARALLEL_LEVEL bounds clang-tidy's parallel jobs.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
status=0

echo "-- layers"
bash scripts/check_layers.sh . || status=1

# The C++ sources of the tree: tracked files in a git checkout, else all.
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.cc' '*.h' '*.c'
  else
    find app bench core crypto data device fuzz hardware images platform radio sim tests \
      -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print0
  fi
}

echo "-- format"
if command -v clang-format >/dev/null; then
  if sources | xargs -0 -r clang-format --dry-run -Werror 2>&1 | head -40 | grep .; then
    echo "Some files are not formatted; 'scripts/format.sh' formats them."
    status=1
  else
    echo "every file is formatted"
  fi
else
  echo "clang-format is not installed: format not checked"
fi

echo "-- clang-tidy"
if ! command -v clang-tidy >/dev/null; then
  echo "clang-tidy is not installed: not run"
elif [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json (configure a build first): not run"
else
  top=$(pwd)
  runner=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)
  log=$(mktemp)
  if [ -n "$runner" ]; then
    "$runner" -p "$build" -j "$jobs" -quiet \
      "^$top/(app|bench|core|crypto|data|device|hardware|images|platform|radio|sim|tests)/" >"$log" 2>&1
  else
    sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
      grep -E "^$top/(app|bench|core|crypto|data|device|hardware|images|platform|radio|sim|tests)/" |
      xargs -r -P "$jobs" -n 1 clang-tidy -p "$build" --quiet >"$log" 2>&1
  fi
  findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E ': (warning|error): ' | sort -u)
  rm -f "$log"
  if [ -n "$findings" ]; then
    echo "$findings"
    echo "clang-tidy: $(wc -l <<<"$findings") findings"
    status=1
  else
    echo "clang-tidy: no findings"
  fi
fi
exit "$status"
