#!/usr/bin/env bash
# Runs the layering check on small trees, one include each, and compares its
# verdict with the layer rules: each row is "including-folder included-folder
# expected-exit-code".
# Usage: scripts/check_layers_test.sh [path/to/check_layers.sh]   (default: the one beside it)
set -u
check=${1:-$(dirname "$0")/check_layers.sh}
cases=(
  "core device 1"      # an include that points up
  "images device 1"
  "hardware images 1"
  "core hardware 1"
  "crypto core 1"      # crypto stands on nothing
  "crypto platform 1"
  "platform core 1"    # platform stands on nothing
  "sim core 1"         # the simulated devices use platform alone
  "sim platform 0"
  "device images 0"    # includes that point down
  "radio device 0"
  "app radio 0"
  "hardware data 0"
  "core platform 0"
  "core crypto 0"
)
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
failed=0
for row in "${cases[@]}"; do
  read -r from to want <<<"$row"
  rm -rf "${tmp:?}"/*
  mkdir -p "$tmp/$from" "$tmp/$to"
  printf '#pragma once\n' > "$tmp/$to/target.h"
  printf '#include <cstdint>\n\n  #  include "%s/target.h"\n' "$to" > "$tmp/$from/user.cc"
  out=$(bash "$check" "$tmp" 2>&1)
  got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: $from/ including $to/: exit $got, expected $want"
    echo "$out"
    failed=1
  elif [ "$want" = 1 ] && ! grep -q "$from/user.cc:3: $from/ may not include \"$to/target.h\"" <<<"$out"; then
    echo "FAIL: $from/ including $to/: the refusal does not name the file, line and include:"
    echo "$out"
    failed=1
  fi
done
# An empty folder is no proof that the tree is layered.
rm -rf "${tmp:?}"/*
bash "$check" "$tmp" >/dev/null 2>&1
if [ $? != 2 ]; then echo "FAIL: a tree without sources must not pass"; failed=1; fi
[ "$failed" = 0 ] && echo "check_layers_test: ${#cases[@]} cases passed"
exit "$failed"
