#!/usr/bin/env bash
# What a LOAD did on a simulated device, by the device's own history.
#   load_figures.sh PXK_SIM DEVICE               how many lines the history holds
#   load_figures.sh PXK_SIM DEVICE FROM LABEL    past line FROM of the history (one
#       run's share): the sectors the loader found unchanged, the flash bytes it
#       programmed and the bytes the host sent on its channels, in one line;
#       exit code 1 when that run loaded no flash region.
set -euo pipefail
sim=$1 device=$2
history() { "$sim" show "$device" --history | sed -n '/^History:$/,$p'; }
if [ $# -eq 2 ]; then
  history | wc -l
  exit 0
fi
history | tail -n +"$(($3 + 1))" | awk -v label="$4" '
  /ram loader: region complete:/ {
    regions++
    for (i = 1; i <= NF; i++) {
      if ($i ~ /^unchanged,?$/) unchanged += $(i - 1)
      if ($i ~ /^bytes,?$/ && $(i - 1) ~ /^[0-9]+$/) programmed += $(i - 1)
    }
  }
  /channel [0-9]+ closed, [0-9]+ bytes from the host/ {
    for (i = 1; i <= NF; i++) if ($i == "bytes" && $(i + 1) == "from") sent += $(i - 1)
  }
  END {
    if (!regions) { print "no flash region was loaded by " label > "/dev/stderr"; exit 1 }
    printf "%s: %d sectors found unchanged, %d bytes of flash programmed, %d bytes sent by the host\n",
           label, unchanged, programmed, sent
  }'
