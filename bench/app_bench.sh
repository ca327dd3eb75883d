#!/bin/bash
# A 100-page PDF job through the printer application against the same job
# through the CUPS backend, both to the fake printer.
#
#   bench/app_bench.sh [BUILD_DIR] [RUNS]
#
# Backend: qvback started as the scheduler starts it, with the queue's PPD
# (its 600dpi default re-distils the document), document on standard input;
# timed from start to exit. Application: qv-printer-app with one printer, the
# same document sent with ipptool's Print-Job; timed from the request until
# the job shows "completed" (polled every 0.1 s). Both follow the printer's
# task once a second; the fake printer reports it finished at once.
# Runs in a private network and mount namespace (own /tmp and /run).
set -eu

if [ "${QV_BENCH_INSIDE:-}" != 1 ]; then
    build=$(cd "${1:-build}" && pwd)
    . "$(dirname "$0")/namespaces.sh"
    qv_bench_enter_namespaces "$0" "$build" "${2:-3}"
fi

build=$1
runs=$2
src=$(cd "$(dirname "$0")/.." && pwd)

qvback=$build/backend/qvback
app=$build/app/qv-printer-app
emu=$build/emulator/qvprinter-emu
for f in "$qvback" "$app" "$emu"; do
    [ -x "$f" ] || { echo "missing $f (build qvback qv-printer-app qvprinter-emu)" >&2; exit 1; }
done
ip link set lo up
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
work=/tmp/bench
mkdir -p "$work/spool"
port=18632
uri=ipp://localhost:$port/ipp/print/bench

ps=$work/doc.ps
: > "$ps"
for p in $(seq 100); do
    echo "/Helvetica findfont 24 scalefont setfont 72 720 moveto (Page $p of the benchmark document) show" >> "$ps"
    for l in $(seq 30); do echo "72 $((700 - l * 20)) moveto (Line $l: the quick brown fox jumps over the lazy dog) show" >> "$ps"; done
    echo "showpage" >> "$ps"
done
gs -q -sDEVICE=pdfwrite -sPAPERSIZE=a4 -o "$work/doc.pdf" "$ps"
[ "$(pdfinfo "$work/doc.pdf" | awk '/^Pages:/ {print $2}')" = 100 ] || { echo "no 100-page document" >&2; exit 1; }

emu_pid= app_pid=
stop_all() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
    [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
    true
}
trap stop_all EXIT

: > "$work/emu.log"
"$emu" --address 127.0.0.1 --states FINISHED --log "$work/emu.log" 2>/dev/null &
emu_pid=$!
until grep -q '^listening' "$work/emu.log" 2>/dev/null; do sleep 0.02; done

"$app" server -o server-port=$port -o spool-directory="$work/spool" -o state-file="$work/state" \
    -o log-file="$work/app.log" -o log-level=warn > /dev/null 2> "$work/app.err" &
app_pid=$!
for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
# The command line talks to the local socket, which comes up after TCP.
for _ in $(seq 100); do "$app" printers > /dev/null 2>&1 && break; sleep 0.05; done
"$app" add -d bench -v qvback://127.0.0.1 -m qvback

prints() { grep -c '^request code=512' "$work/emu.log" || true; }

run_backend() {
    local job=$1 before t0 t1
    before=$(prints)
    t0=$(date +%s.%N)
    env DEVICE_URI=qvback://127.0.0.1 PPD="$src/ppd/qvback.ppd" \
        bash -c 'exec -a qvback://127.0.0.1 "$0" "$1" bench doc.pdf 1 "" < "$2"' "$qvback" "$job" "$work/doc.pdf" \
        > /dev/null 2> "$work/qvback.err" || { echo "qvback failed:" >&2; tail -5 "$work/qvback.err" >&2; exit 1; }
    t1=$(date +%s.%N)
    [ "$(prints)" -gt "$before" ] || { echo "the backend sent nothing" >&2; exit 1; }
    echo "$t0 $t1" | awk '{printf "%.3f\n", $2 - $1}'
}

run_app() {
    local before t0 t1 id state
    before=$(prints)
    t0=$(date +%s.%N)
    id=$(ipptool -tv -f "$work/doc.pdf" "$uri" "$src/tests/app/print-job.test" | sed -n 's/^ *job-id (integer) = //p' | tail -1)
    [ -n "$id" ] || { echo "Print-Job failed" >&2; exit 1; }
    for _ in $(seq 3000); do
        state=$(ipptool -tv -d job_id="$id" "$uri" "$src/tests/app/job-state.test" | sed -n 's/^ *job-state (enum) = //p' | tail -1)
        case $state in completed) break ;; canceled|aborted) echo "job $id $state" >&2; exit 1 ;; esac
        sleep 0.1
    done
    t1=$(date +%s.%N)
    [ "$state" = completed ] || { echo "job $id did not complete" >&2; exit 1; }
    [ "$(prints)" -gt "$before" ] || { echo "the application sent nothing" >&2; exit 1; }
    echo "$t0 $t1" | awk '{printf "%.3f\n", $2 - $1}'
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "runs: $runs (median reported), document: 100 pages, $(stat -c %s "$work/doc.pdf") bytes"
backend_walls=() app_walls=()
for i in $(seq "$runs"); do
    backend_walls+=("$(run_backend $((300 + i)))")
    app_walls+=("$(run_app)")
done
b=$(printf '%s\n' "${backend_walls[@]}" | median)
a=$(printf '%s\n' "${app_walls[@]}" | median)
sizes=$(sed -n 's/^request code=512 .* doc_bytes=\([0-9]*\) .*/\1/p' "$work/emu.log" | sort -u | tr '\n' ' ')
echo "backend (qvback): ${b} s; printer application: ${a} s; bytes the printer received: $sizes"
awk -v a="$a" -v b="$b" 'BEGIN {printf "wall-time ratio application/backend: %.2f\n", a/b}'
