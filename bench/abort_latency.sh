#!/usr/bin/env bash
# Time from SIGINT to the end of pxk at several moments of a large SAVEFS,
# READ, buffered READ and WRITE on a simulated 1 GiB eMMC device.
# Usage: bash bench/abort_latency.sh [build folder, default build/release]
set -u
build=$(cd "${1:-build/release}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/pxk-abort.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/sim/pxk-sim" create dev.pxksim emmc >/dev/null
sed -i 's/^reset_delay_ms = .*/reset_delay_ms = 0/' dev.pxksim
truncate -s 900M in.bin
export PXK_SIM_DEVICES=$work/dev.pxksim PXK_REGISTRY=$work/registry

# interrupt MARKER COUNT ARGS...: SIGINT once MARKER is printed COUNT times
# (MARKER "@out" waits for the output's temporary file instead).
interrupt() {
  local marker=$1 count=$2
  shift 2
  rm -f out.bin .out.bin.*
  "$build/app/pxk" -nologo "$@" >run.txt 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$marker" = "@out" ]; then
      compgen -G '.out.bin.*' >/dev/null && break
    elif [ "$(grep -o "$marker" run.txt | wc -l)" -ge "$count" ]; then
      break
    fi
    sleep 0.005
  done
  local start
  start=$(date +%s%N)
  kill -INT "$pid" 2>/dev/null
  wait "$pid"
  local rc=$? end
  end=$(date +%s%N)
  local left="none"
  [ -e out.bin ] && left="out.bin"
  printf '%-40s exit %d  %5d ms  left: %s\n' "$* @ $marker" "$rc" $(((end - start) / 1000000)) "$left"
}

interrupt "Got BOOT_COUNT_RESPONSE" 2 -v4 SAVEFS out.bin
interrupt "Reading 0x00000400" 1 SAVEFS out.bin
interrupt "@out" 1 SAVEFS out.bin
interrupt "Got BOOT_COUNT_RESPONSE" 1 -v4 READ 0-2047 out.bin
interrupt "@out" 1 READ 0-2047 out.bin
interrupt "Reading 0x00000400" 1 READ 0-2047 -b out.bin
interrupt "Reading 0x000007FF" 1 READ 0-2047 -b out.bin
interrupt "Got BOOT_COUNT_RESPONSE" 1 -v4 WRITE 208 in.bin
interrupt "Writing  0x00000300" 1 WRITE 208 in.bin
