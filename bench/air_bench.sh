#!/usr/bin/env bash
# The air against the DCF saturation analysis: every station count and access mode for the three
# contention windows, 100 virtual seconds a point, first with the standard's freeze of the backoff
# during a busy medium, then with the analysis's own chain (the busy period counted as a slot).
#   bench/air_bench.sh [path/to/wavhop] [seconds]
set -euo pipefail
wavhop=${1:-build/tools/wavhop}
seconds=${2:-100}
for chain in "" --chain; do
  for cw in "31 255" "127 1023" "15 1023"; do
    set -- $cw
    "$wavhop" air-bench --stations 1,2,5,10,20,50 --access basic,rts --cwmin "$1" --cwmax "$2" \
      --seconds "$seconds" $chain | tail -n +2
  done
done
