#!/usr/bin/env bash
# Formats every C++ file of the tree in place as .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z -- '*.cc' '*.h' '*.c' | xargs -0 -r clang-format -i
