#!/bin/sh
# Cost of refusing a file that cannot fit the device: WRITE with a start
# address, CORVEL WRITE and CORVEL DOBBET of a 2 GiB sparse file of no known
# kind, and the buffered WRITE of a 4 GiB sparse file, each on a fresh 1 GiB
# emmc simulated device. Prints the code, the wall time and the peak RSS of
# each run (GNU time) and fails when a run takes 32 MiB or more or 1 s or
# more, or ends with another code than the one given.
#
#   bench/oversized_refusals.sh BUILD_DIR     (e.g. build/release)
set -eu
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
pxk=$build/app/pxk
sim=$build/sim/pxk-sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
truncate -s 2G big2.bin
truncate -s 4G big4.bin
status=0
run() {
  expected=$1
  shift
  rm -f dev.pxksim dev.pxksim.flash
  "$sim" create dev.pxksim emmc >/dev/null
  set +e
  PXK_SIM_DEVICES=dev.pxksim /usr/bin/time -f '%e %M' -o time.txt "$pxk" -nologo -IG "$@" >out.txt 2>&1
  code=$?
  set -e
  # GNU time puts a line on the exit status before its own for a failure.
  seconds=$(tail -n 1 time.txt | cut -d' ' -f1)
  kb=$(tail -n 1 time.txt | cut -d' ' -f2)
  verdict=ok
  if [ "$code" -ne "$expected" ] || [ "$kb" -ge 32768 ] || awk -v s="$seconds" 'BEGIN { exit !(s >= 1) }'; then
    verdict=FAIL
    status=1
  fi
  printf '%-28s code %3d  %5s s  %6d KiB  %s\n' "$*" "$code" "$seconds" "$kb" "$verdict"
}
run 4 WRITE 0x100 big2.bin
run 4 CORVEL WRITE 0x100 big2.bin
run 76 CORVEL DOBBET big2.bin
run 4 WRITE 0 -B big4.bin
exit $status
