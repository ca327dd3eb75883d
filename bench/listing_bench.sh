#!/bin/bash
# Wall time of listing mode (qvback with no arguments) with 1, 2, 4, 8 and 16
# networks, one fake printer each; the goal is 16 networks within 1.5 times
# the time of one (the scheduler waits 15 s for a listing, its web page
# 5 s). Everything runs in a private network and mount namespace that this script creates: nothing is broadcast on the
# host's network.
#
#   bench/listing_bench.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR holds backend/qvback and emulator/discovery/qvdiscovery-emu
# (default: ./build); RUNS listings per network count (default 3).
set -eu

if [ "${QV_BENCH_INSIDE:-}" != 1 ]; then
    build=$(cd "${1:-build}" && pwd)
    . "$(dirname "$0")/namespaces.sh"
    qv_bench_enter_namespaces "$0" "$build" "${2:-3}"
fi

build=$1
runs=$2
qvback=$build/backend/qvback
emu=$build/emulator/discovery/qvdiscovery-emu
for f in "$qvback" "$emu"; do
    [ -x "$f" ] || { echo "missing $f (build the qvback and qvdiscovery-emu targets)" >&2; exit 1; }
done

ip link set lo up
# The host's USB printers stay out of the figures.
for d in /sys/bus/usb /dev/bus/usb; do
    [ -d "$d" ] && mount -t tmpfs -o ro,size=4k tmpfs "$d"
done
work=$(mktemp -d)
mount -t tmpfs tmpfs "$work"

pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
    pids=""
    for l in $(ip -o link show | sed -n 's/^[0-9]*: \(qvb[0-9]*\)@.*/\1/p'); do
        ip link del "$l" 2>/dev/null || true
    done
}
trap cleanup EXIT INT TERM

add_printer() {  # $1: network number
    n=$1
    rm -f "$work/emu$n.log"
    unshare --net -- "$emu" --reply "Quorvanta.Bench $n.aa:bb:cc:dd:ee:$(printf %02x "$n")" \
        2>"$work/emu$n.log" &
    p=$!
    pids="$pids $p"
    i=0
    until grep -q "listening on" "$work/emu$n.log" 2>/dev/null; do
        i=$((i + 1)); [ $i -lt 500 ] || { echo "printer $n did not start" >&2; exit 1; }
        sleep 0.01
    done
    ip link add "qvb$n" type veth peer name "qvp$n" netns "$p"
    ip addr add "198.18.$n.1/24" brd + dev "qvb$n"
    ip link set "qvb$n" up
    nsenter -t "$p" -n sh -c "ip addr add 198.18.$n.2/24 brd + dev qvp$n && ip link set qvp$n up"
    i=0
    until ip -o link show "qvb$n" | grep -q LOWER_UP; do
        i=$((i + 1)); [ $i -lt 500 ] || { echo "qvb$n has no carrier" >&2; exit 1; }
        sleep 0.01
    done
}

now() { date +%s.%N; }

echo "networks  printers_listed  median_s  wall_s (each run)   limits: cups-deviced 15 s, web page 5 s"
median_one=""
for networks in 1 2 4 8 16; do
    cleanup
    n=1
    while [ $n -le "$networks" ]; do add_printer $n; n=$((n + 1)); done
    times=""
    r=0
    while [ $r -lt "$runs" ]; do
        t0=$(now)
        (cd "$work" && exec -a qvback "$qvback" >"$work/out" 2>"$work/err")
        t1=$(now)
        times="$times $(echo "$t1 $t0" | awk '{printf "%.2f", $1 - $2}')"
        r=$((r + 1))
    done
    listed=$(grep -c '^file qvback://' "$work/out" || true)
    median=$(printf '%s\n' $times | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
    [ -n "$median_one" ] || median_one=$median
    printf '%-9s %-16s %-9s %s\n' "$networks" "$listed" "$median" "$times"
    if [ "$listed" != "$networks" ]; then
        echo "FAIL: $networks networks, $listed printers listed" >&2
        failed=1
    fi
done
ratio=$(echo "$median $median_one" | awk '{printf "%.2f", $1 / $2}')
echo "16 networks / 1 network: ${ratio}x (goal: at most 1.50x)"
if awk -v r="$ratio" 'BEGIN {exit !(r > 1.5)}'; then
    echo "FAIL: 16 networks take more than 1.5 times one" >&2
    failed=1
fi
exit "${failed:-0}"
