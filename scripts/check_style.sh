#!/usr/bin/env bash
# The tree's own rules, checked:
#   1. every include points down the layers (scripts/check_layers.sh);
#   2. every C++ file is formatted as .clang-format says (clang-format);
#   3. clang-tidy's checks of .clang-tidy pass, where clang-tidy is
#      installed: on every file of the product (app, radio, device, images,
#      hardware, core, crypto, platform, data, sim) on every run, and on the
#      files of tests/ and bench/ that differ from the merge base with the
#      upstream branch (origin/HEAD, else origin/main), committed or not;
#      with --all on every file of tests/ and bench/ too. Where no upstream
#      branch is known, tests/ and bench/ are checked only with --all.
# Usage: scripts/check_style.sh [--all] [build folder with compile_commands.json]
#        (default build/release; without one, step 3 is skipped with a note).
# CMAKE_BUILD_PARALLEL_LEVEL bounds clang-tidy's parallel jobs.
set -uo pipefail
cd "$(dirname "$0")/.."
all=0
if [ "${1:-}" = --all ]; then
  all=1
  shift
fi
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
  # clang-format's own exit status says whether every file is formatted; its
  # output shows where one is not.
  if ! unformatted=$(sources | xargs -0 -r clang-format --dry-run -Werror 2>&1) || [ -n "$unformatted" ]; then
    head -40 <<<"$unformatted"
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
  product="^$top/(app|core|crypto|data|device|hardware|images|platform|radio|sim)/"
  others="^$top/(tests|bench)/"
  # Every file the build compiles, by its absolute path.
  compiled=$(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" | sort -u)
  files=$(grep -E "$product" <<<"$compiled")
  base=""
  if [ "$all" -eq 0 ]; then
    for upstream in origin/HEAD origin/main; do
      base=$(git merge-base HEAD "$upstream" 2>/dev/null) && break
      base=""
    done
  fi
  if [ -n "$base" ]; then
    # Test and bench files changed since the merge base, committed or not.
    changed=$( (git diff --name-only "$base" -- tests bench; git ls-files --others --exclude-standard -- tests bench) |
              sed "s|^|$top/|" | sort -u)
    extra=$(comm -12 <(grep -E "$others" <<<"$compiled" | sort) <(sort <<<"$changed"))
    echo "clang-tidy: $(grep -c . <<<"$files") product files, and $(grep -c . <<<"$extra") files of tests/ and bench/ changed since ${base:0:10}"
  elif [ "$all" -eq 1 ]; then
    extra=$(grep -E "$others" <<<"$compiled")
    echo "clang-tidy: $(grep -c . <<<"$files") product files and $(grep -c . <<<"$extra") files of tests/ and bench/"
  else
    extra=""
    echo "clang-tidy: $(grep -c . <<<"$files") product files (no upstream branch: tests/ and bench/ only with --all)"
  fi
  files=$(printf '%s\n%s\n' "$files" "$extra" | grep .)
  # The compile commands without the precompiled headers of the test
  # targets, which are built by g++ and mean nothing to clang.
  tidy_status=0
  if ! db=$(mktemp -d) || ! log=$(mktemp) ||
     ! sed -E 's# -Winvalid-pch##g; s# -include [^ ]*cmake_pch\.hxx##g' "$build/compile_commands.json" \
       >"$db/compile_commands.json"; then
    echo "clang-tidy: could not prepare its compile commands"
    exit 1
  fi
  # clang-tidy's exit status counts too: a file it could not check (a
  # compile error, a crash) fails the stage even without a finding.
  xargs -r -P "$jobs" -n 4 clang-tidy -p "$db" --quiet <<<"$files" >"$log" 2>&1 || tidy_status=$?
  rm -rf "$db"
  findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E ': (warning|error): ' | sort -u)
  if [ -z "$findings" ] && [ "$tidy_status" -ne 0 ]; then
    tail -20 "$log"
    echo "clang-tidy: ended with status $tidy_status"
    status=1
  fi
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
