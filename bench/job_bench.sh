#!/bin/bash
# Whole-job throughput and memory of qvback against the fake printer.
#
#   bench/job_bench.sh [BUILD_DIR] [RUNS]
#
# For a 1 GiB document (random bytes, no preparation options) sent from
# standard input, compares qvback's wall time with a baseline measured in the
# same run: `cat` of the same bytes to a file (the spooling it must do) plus
# a plain TCP sender to a plain receiver (the transfer it must do). Also
# reports qvback's peak RSS for 1 MiB and 1 GiB documents.
# Runs in a private network and mount namespace (own /tmp, on tmpfs).
set -eu

if [ "${QV_BENCH_INSIDE:-}" != 1 ]; then
    build=$(cd "${1:-build}" && pwd)
    . "$(dirname "$0")/namespaces.sh"
    qv_bench_enter_namespaces "$0" "$build" "${2:-3}"
fi

build=$1
runs=$2

qvback=$build/backend/qvback
emu=$build/emulator/qvprinter-emu
sink=$build/bench/qvbench-sink
send=$build/bench/qvbench-send
for f in "$qvback" "$emu" "$sink" "$send"; do
    [ -x "$f" ] || { echo "missing $f (build qvback qvprinter-emu qvbench-sink qvbench-send)" >&2; exit 1; }
done
ip link set lo up
mount -t tmpfs tmpfs /tmp
work=/tmp/bench
mkdir -p "$work"

head -c $((1 << 20)) /dev/urandom > "$work/doc1m"
head -c $((1 << 30)) /dev/urandom > "$work/doc1g"

emu_pid=
stop_emu() { [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null; emu_pid=; true; }
trap stop_emu EXIT

start_emu() {
    : > "$work/emu.log"
    "$emu" --address 127.0.0.1 --states FINISHED --log "$work/emu.log" 2>/dev/null &
    emu_pid=$!
    until grep -q '^listening' "$work/emu.log" 2>/dev/null; do sleep 0.02; done
}

# Runs qvback as the scheduler would; prints "wall_seconds max_rss_kib".
run_qvback() {
    local doc=$1 job=$2
    start_emu
    /usr/bin/time -f "%e %M" -o "$work/time" env DEVICE_URI=qvback://127.0.0.1 \
        bash -c 'exec -a qvback://127.0.0.1 "$0" "$1" bench bench.pdf 1 "" < "$2"' "$qvback" "$job" "$doc" \
        >/dev/null 2>"$work/qvback.err" || { echo "qvback failed:" >&2; tail -5 "$work/qvback.err" >&2; exit 1; }
    stop_emu
    local want got
    want=$(sha256sum < "$doc" | cut -d' ' -f1)
    got=$(sed -n 's/^request code=512 .* sha256=\([0-9a-f]*\)$/\1/p' "$work/emu.log")
    [ "$want" = "$got" ] || { echo "printer received other bytes ($got != $want)" >&2; exit 1; }
    cat "$work/time"
}

run_baseline() {
    local doc=$1 t0 t1 t2
    t0=$(date +%s.%N)
    cat < "$doc" > "$work/copy"
    t1=$(date +%s.%N)
    "$sink" 127.0.0.1 16003 > "$work/sink.out" &
    local sink_pid=$!
    until grep -q listening "$work/sink.out" 2>/dev/null; do sleep 0.02; done
    local s0 s1
    s0=$(date +%s.%N)
    "$send" 127.0.0.1 16003 "$work/copy"
    wait "$sink_pid"
    s1=$(date +%s.%N)
    rm -f "$work/copy"
    echo "$t0 $t1 $s0 $s1" | awk '{printf "%.3f\n", ($2-$1)+($4-$3)}'
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "runs: $runs (median reported)"
qv_walls=() base_walls=() rss_1g=() rss_1m=()
for i in $(seq "$runs"); do
    read -r wall rss < <(run_qvback "$work/doc1g" $((100 + i)))
    qv_walls+=("$wall"); rss_1g+=("$rss")
    base_walls+=("$(run_baseline "$work/doc1g")")
    read -r wall rss < <(run_qvback "$work/doc1m" $((200 + i)))
    rss_1m+=("$rss")
done
qv=$(printf '%s\n' "${qv_walls[@]}" | median)
base=$(printf '%s\n' "${base_walls[@]}" | median)
r1g=$(printf '%s\n' "${rss_1g[@]}" | median)
r1m=$(printf '%s\n' "${rss_1m[@]}" | median)
echo "1 GiB job: qvback wall ${qv} s; baseline (cat to file + plain TCP send) ${base} s"
awk -v q="$qv" -v b="$base" 'BEGIN {printf "wall-time ratio qvback/baseline: %.2f (target <= 1.5)\n", q/b}'
awk -v a="$r1m" -v b="$r1g" 'BEGIN {printf "peak RSS: 1 MiB job %.1f MiB, 1 GiB job %.1f MiB, difference %.2f MiB (target < 16 MiB, equal within 1 MiB)\n", a/1024, b/1024, (b-a)/1024}'
