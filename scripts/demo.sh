#!/usr/bin/env bash
# Builds what the README's examples use into build/demo (pxk, pxk-sim, the
# simulated device-manager module, pxk-sample), then runs the demo steps:
# FILEINFO on a sample hardware-version file written from the format rules,
# INFO on a freshly created simulated device, and the main job: LOAD of a
# sample plant image (an OS and a file system) with verification, then INFO
# showing the OS it loaded and a second LOAD, which sends no data for the
# unchanged OS and file-system sectors but erases the file-system delta
# again. After each LOAD it prints the device's own count of the sectors it
# found unchanged and of the bytes it received. Arguments go to FILEINFO. It
# installs the packages it builds with when one is missing (scripts/deps.sh;
# apt-get, which may need root). CMAKE_BUILD_PARALLEL_LEVEL bounds the
# build's parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
pxk_install_deps demo || { echo "Could not install the packages the build needs."; exit 1; }

demo=build/demo
cmake -S . -B "$demo" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPXK_TESTS=OFF -DPXK_BENCH=OFF >/dev/null
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
cmake --build "$demo" -j "$jobs" --target pxk pxk-sample pxk-sim pxk_sim_service >/dev/null

pxk=$demo/app/pxk
sim=$demo/sim/pxk-sim
sample=$demo/app/sample/pxk-sample
devices=$demo/devices
mkdir -p "$devices"

# new_device NAME PROFILE: a fresh simulated device file; prints its path.
new_device() {
  "$sim" create "$devices/$1.pxksim" "$2" --force >/dev/null
  echo "$devices/$1.pxksim"
}

step() {
  echo
  echo "== $*"
}

demo_fileinfo() {
  step "FILEINFO on a sample hardware-version file"
  "$sample" "$demo/sample.hwv"
  "$pxk" FILEINFO "$demo/sample.hwv" "$@"
}

demo_info() {
  step "INFO on a simulated NOR device"
  local device
  device=$(new_device demo-nor nor)
  PXK_SIM_DEVICES=$device "$pxk" -nologo INFO
}

# The device's own count of what a LOAD did (scripts/load_figures.sh).
history_lines() { scripts/load_figures.sh "$sim" "$1"; }
load_figures() { scripts/load_figures.sh "$sim" "$@"; }

demo_load() {
  step "LOAD of a sample plant image onto a simulated NOR device, verified (-v)"
  local device
  device=$(new_device demo-load nor)
  "$sample" --plant "$demo/sample.sfi" nor
  local before
  before=$(history_lines "$device")
  PXK_SIM_DEVICES=$device "$pxk" -nologo -sp LOAD "$demo/sample.sfi" -v
  load_figures "$device" "$before" "First LOAD"
  step "INFO after the LOAD: the device now holds the sample's OS"
  PXK_SIM_DEVICES=$device "$pxk" -nologo INFO | grep -E "OS Version|Package Version|FS Code Version"
  step "The same LOAD again: no data for the unchanged sectors; the file-system delta is erased again"
  before=$(history_lines "$device")
  PXK_SIM_DEVICES=$device "$pxk" -nologo -sp LOAD "$demo/sample.sfi"
  load_figures "$device" "$before" "Second LOAD"
}

# The steps in order; each is one function above.
demo_fileinfo "$@"
demo_info
demo_load
echo
echo "Demo done. The README shows what to try next with $pxk and $sim."
