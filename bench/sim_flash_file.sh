#!/bin/sh
# The simulated device's flash file after a long history: on one 1 GiB emmc
# device, LOADS identical LOADs of a plant image, SMALL WRITEs of 4 KiB (one
# in ten to the next neighbouring 512 KiB block, the others to one place,
# each with other bytes) and LARGE WRITEs of a 64 MiB file to one place;
# then the same bytes put on a fresh device in three runs. Prints the flash
# file's size over its live data (2 at most is the bound) for both devices,
# and the wall time and peak RSS (GNU time, best of 5) of INFO on the
# long-used device over the fresh one's; fails when the devices differ or a
# ratio passes its bound (file 2, INFO time 1.2).
#
#   bench/sim_flash_file.sh BUILD_DIR     (e.g. build/release)
#   SMALL=1000 LARGE=16 LOADS=200 by default; smaller counts run faster.
set -eu
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
pxk=$build/app/pxk
sim=$build/sim/pxk-sim
sample=$build/app/sample/pxk-sample
small=${SMALL:-1000}
large=${LARGE:-16}
loads=${LOADS:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

make_device() {
  "$sim" create "$1" emmc --serial 7 >/dev/null
  sed -i 's/^reset_delay_ms = .*/reset_delay_ms = 0/' "$1"
}
on() {
  device=$1
  shift
  PXK_SIM_DEVICES=$device "$pxk" -nologo -IG "$@" >out.txt 2>&1 || {
    echo "pxk $* on $device failed:" >&2
    tail -n 5 out.txt >&2
    exit 1
  }
}
# The flash file's size over its live data, from pxk-sim show.
ratio() {
  "$sim" show "$1" | awk '/^Flash file:/ { live = $6 * $9; printf "%d bytes for %d live chunks: %.3f", $3, $6, (live ? $3 / live : 0) }'
}
# Best wall time and its peak RSS of 5 INFO runs.
info() {
  best=
  for run in 1 2 3 4 5; do
    PXK_SIM_DEVICES=$1 /usr/bin/time -f '%e %M' -o time.txt "$pxk" -nologo -IG INFO >/dev/null 2>&1
    line=$(tail -n 1 time.txt)
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  echo "$best"
}

"$sample" --plant plant.img emmc >/dev/null
head -c 67108864 /dev/urandom >large.bin
make_device used.pxksim
i=0
while [ "$i" -lt "$loads" ]; do
  on used.pxksim LOAD plant.img
  i=$((i + 1))
done
# A WRITE of 4 KiB fills the rest of its 512 KiB block with 0xFF: so does
# the image of the small writes' last bytes, block 0x100 on.
blocks=$(( small / 10 + 1 ))
head -c $((blocks * 524288)) /dev/zero | tr '\0' '\377' >smalls.img
i=0
while [ "$i" -lt "$small" ]; do
  block=0
  [ $((i % 10)) -eq 9 ] && block=$((i / 10 + 1))
  head -c 4096 /dev/urandom >s.bin
  on used.pxksim WRITE "$(printf '0x%X' $((0x100 + block)))" s.bin
  dd if=s.bin of=smalls.img bs=4096 seek=$((block * 128)) conv=notrunc status=none
  i=$((i + 1))
done
i=0
while [ "$i" -lt "$large" ]; do
  # Other bytes each time: the first 4 KiB carry the run's number.
  printf '%4096d' "$i" | dd of=large.bin bs=4096 conv=notrunc status=none
  on used.pxksim WRITE 0x600 large.bin
  i=$((i + 1))
done

make_device fresh.pxksim
if [ "$loads" -gt 0 ]; then on fresh.pxksim LOAD plant.img; fi
if [ "$small" -gt 0 ]; then on fresh.pxksim WRITE 0x100 smalls.img; fi
if [ "$large" -gt 0 ]; then on fresh.pxksim WRITE 0x600 large.bin; fi
"$sim" show used.pxksim --flash | sed -n '/^Flash ranges in use:/,$p' | grep '^  0x' >used.txt
"$sim" show fresh.pxksim --flash | sed -n '/^Flash ranges in use:/,$p' | grep '^  0x' >fresh.txt
same=yes
cmp -s used.txt fresh.txt || same=NO

used=$(info used.pxksim)
fresh=$(info fresh.pxksim)
echo "workload: $loads LOADs, $small WRITEs of 4 KiB, $large WRITEs of 64 MiB on a 1 GiB emmc"
echo "used ranges alike on both devices: $same"
used_ratio=$(ratio used.pxksim)
echo "flash file over live data, long-used: $used_ratio"
echo "flash file over live data, fresh:     $(ratio fresh.pxksim)"
awk -v u="$used" -v f="$fresh" 'BEGIN {
  split(u, a, " "); split(f, b, " ");
  printf "INFO, long-used: %.2f s, %d KiB; fresh: %.2f s, %d KiB\n", a[1], a[2], b[1], b[2];
  printf "INFO over fresh: time %.2f, peak RSS %.2f\n", (b[1] > 0 ? a[1] / b[1] : 1), a[2] / b[2] }'
file=${used_ratio##* }
if [ "$same" != yes ] || awk -v r="$file" -v u="${used%% *}" -v f="${fresh%% *}" \
  'BEGIN { exit !(r > 2 || (f > 0 && u / f > 1.2 && u - f > 0.02)) }'; then
  echo FAIL
  exit 1
fi
echo ok
