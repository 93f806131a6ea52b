#!/usr/bin/env bash
# Real traffic through the driver, measured: ping round trips and TCP goodput (iperf3) between
# two namespaces over `wavhop net`, beside the driver's own one-way goodput for 1514-byte ledger
# frames and the air's ceiling for them, ad-hoc and through the access point. Needs root,
# /dev/net/tun, iproute2, ping and iperf3 (.ci/deps installs them). Traffic stays inside the
# namespaces the runs make, on 198.18.0.0/15.
#
#   bench/net_bench.sh [path/to/wavhop] [tcp seconds] [pings]
set -euo pipefail
wavhop=${1:-build/tools/wavhop}
seconds=${2:-20}
pings=${3:-100}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

json_number() { sed -n "s/.*\"$1\": \([0-9.e+-]*\).*/\1/p" "$2" | head -n 1; }

printf '%-15s %8s %8s %8s %8s %8s %10s %10s %10s %7s  %s\n' mode "rtt min" p50 p90 p99 max \
  "tcp kbit/s" "ledger" "air ceil" "tcp/led" "simulation"
for mode in adhoc infrastructure; do
  flag=""
  [ "$mode" = adhoc ] && flag="--adhoc"
  "$wavhop" demo $flag --one-way --size 1514 --frames 400 --json > "$out/ledger.json"
  ledger=$(json_number goodput_mbit "$out/ledger.json")
  ceiling=$(json_number air_ceiling_mbit "$out/ledger.json")

  "$wavhop" net $flag --netns --exec "ping -c $pings -i 0.05 198.18.0.2" > "$out/ping.txt" 2>&1
  # The first echo waits for ARP; the distribution is of the others.
  sed -n 's/.*icmp_seq=\([0-9]*\) .*time=\([0-9.]*\) ms/\1 \2/p' "$out/ping.txt" | awk '$1 > 1 { print $2 }' |
    sort -n > "$out/rtt.txt"
  n=$(wc -l < "$out/rtt.txt")
  pick() { awk -v q="$1" -v n="$n" 'NR == int((n - 1) * q) + 1 { print; exit }' "$out/rtt.txt"; }

  "$wavhop" net $flag --netns --exec \
    "ip netns exec \$WAVHOP_NETNS_2 iperf3 -s -1 -D; sleep 0.5; iperf3 -c \$WAVHOP_ADDRESS_2 -t $seconds -f k" \
    > "$out/tcp.txt" 2>&1
  tcp=$(awk '/receiver/ { for (i = 1; i <= NF; i++) if ($(i + 1) == "Kbits/sec") print $i }' "$out/tcp.txt")
  lag=$(grep -h -o -E "never fell behind by more than [0-9]+ ms \(largest lag [0-9.]+ ms\)|fell behind real time by more than [0-9]+ ms, up to [0-9.]+ ms" \
        "$out/ping.txt" "$out/tcp.txt" | sort -u | tr '\n' ';')

  printf '%-15s %8s %8s %8s %8s %8s %10s %10.0f %10.0f %6.0f%%  %s\n' "$mode" "$(pick 0)" "$(pick 0.5)" \
    "$(pick 0.9)" "$(pick 0.99)" "$(pick 1)" "$tcp" "$(echo "$ledger * 1000" | bc -l)" \
    "$(echo "$ceiling * 1000" | bc -l)" "$(echo "$tcp / ($ledger * 10)" | bc -l)" "$lag"
done
echo "(round trips in ms over $((pings - 1)) echoes; goodputs in kbit/s: TCP payload by iperf3 over $seconds s,"
echo " ledger = the driver's one-way goodput for 1514-byte frames, air ceil = the air's for them)"
