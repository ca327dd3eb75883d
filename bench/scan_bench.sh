#!/bin/bash
# A 1 GiB scan-like job through qvback with the tools' limits in force.
#
#   bench/scan_bench.sh [BUILD_DIR]
#
# Makes a PDF of A4 pages, each a full-page 300 dpi colour JPEG of noise
# (about 8 MiB a page, as a colour scan is), until it holds 1 GiB, and
# prints it through the real qvback as the scheduler starts it, with a
# page selection of every page so that Ghostscript reads and writes the
# whole document under the tools' address-space and file-size limits.
# Reports whether it printed, the bytes the printer received, qvback's
# wall time against a baseline measured in the same run (the same
# Ghostscript cut run directly, no limits, plus `cat` of the document: the
# spooling), and the peak RSS of the largest process of the job.
# Runs in a private network and mount namespace (own /tmp, on tmpfs).
set -eu

if [ "${QV_BENCH_INSIDE:-}" != 1 ]; then
    build=$(cd "${1:-build}" && pwd)
    . "$(dirname "$0")/namespaces.sh"
    qv_bench_enter_namespaces "$0" "$build"
fi

build=$1
ppd=$(cd "$(dirname "$0")/.." && pwd)/ppd/qvback.ppd
qvback=$build/backend/qvback
emu=$build/emulator/qvprinter-emu
scan=$build/bench/qvbench-scan-pdf
for f in "$qvback" "$emu" "$scan"; do
    [ -x "$f" ] || { echo "missing $f (build qvback qvprinter-emu qvbench-scan-pdf)" >&2; exit 1; }
done
ip link set lo up
mount -t tmpfs -o size=8g tmpfs /tmp
work=/tmp/bench
mkdir -p "$work"
chmod 0755 "$work"

# One noise page at 300 dpi, as JPEG.
w=2480 h=3508
head -c $((w * h * 3)) /dev/urandom > "$work/noise.rgb"
cat > "$work/noise.ps" <<PS
/src ($work/noise.rgb) (r) file def
595.2 841.92 scale
$w $h 8 [$w 0 0 -$h 0 $h] src false 3 colorimage
showpage
PS
gs -q -dSAFER --permit-file-read="$work/" -sDEVICE=jpeg -dJPEGQ=92 -r300 -g${w}x$h \
    -o "$work/noise.jpg" "$work/noise.ps"
rm -f "$work/noise.rgb"
"$scan" "$work/noise.jpg" "$w" "$h" "$work/scan.pdf" $((1 << 30))
chmod 0644 "$work/scan.pdf"
pages=$(pdfinfo "$work/scan.pdf" | sed -n 's/^Pages: *//p')
bytes=$(stat -c %s "$work/scan.pdf")

emu_pid=
stop_emu() { [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null; emu_pid=; true; }
trap stop_emu EXIT
: > "$work/emu.log"
"$emu" --address 127.0.0.1 --states FINISHED --log "$work/emu.log" 2>/dev/null &
emu_pid=$!
until grep -q '^listening' "$work/emu.log" 2>/dev/null; do sleep 0.02; done

# Baseline: the spooling copy and the same cut, run directly.
t0=$(date +%s.%N)
cat < "$work/scan.pdf" > "$work/copy.pdf"
tc=$(date +%s.%N)
gs -dSAFER -dFirstPage=1 -dLastPage="$pages" -sDEVICE=pdfwrite -dAutoRotatePages=/None \
    -o "$work/cut.pdf" -f "$work/copy.pdf" >/dev/null
t1=$(date +%s.%N)
cut_pages=$(pdfinfo "$work/cut.pdf" | sed -n 's/^Pages: *//p')
cut_bytes=$(stat -c %s "$work/cut.pdf")
# The same cut under the tools' limits: what the limits cost.
t2=$(date +%s.%N)
prlimit --as=$((4 << 30)) --fsize=$((4 << 30)) \
    gs -dSAFER -dFirstPage=1 -dLastPage="$pages" -sDEVICE=pdfwrite -dAutoRotatePages=/None \
    -o "$work/cut2.pdf" -f "$work/copy.pdf" >/dev/null
t3=$(date +%s.%N)
limited_pages=$(pdfinfo "$work/cut2.pdf" | sed -n 's/^Pages: *//p')
rm -f "$work/copy.pdf" "$work/cut.pdf" "$work/cut2.pdf"
base=$(echo "$t0 $t1" | awk '{printf "%.2f", $2-$1}')

status=0
/usr/bin/time -f "%e %M" -o "$work/time" env DEVICE_URI=qvback://127.0.0.1 PPD="$ppd" \
    bash -c 'exec -a qvback://127.0.0.1 "$0" 301 bench scan.pdf 1 "page-ranges=1-" < "$1"' \
    "$qvback" "$work/scan.pdf" >/dev/null 2>"$work/qvback.err" || status=$?
stop_emu
read -r wall rss < "$work/time"
got=$(sed -n 's/^request code=512 .* doc_bytes=\([0-9]*\) .*$/\1/p' "$work/emu.log")
runs=$(grep -c 'bmpcall= gs ' "$work/qvback.err" || true)

echo "document: $pages pages, $bytes bytes (300 dpi colour JPEG pages)"
echo "tools' limits: address space $((4 << 30)) bytes, file size $((4 << 30)) bytes, time budget 600 s"
echo "qvback exit code: $status; the printer received ${got:-nothing} bytes (direct cut: $cut_pages pages, $cut_bytes bytes)"
echo "qvback wall ${wall} s; baseline (cat + the same Ghostscript cut, no limits) ${base} s"
awk -v q="$wall" -v b="$base" 'BEGIN {printf "wall-time ratio qvback/baseline: %.2f\n", q/b}'
awk -v r="$rss" 'BEGIN {printf "peak RSS of the largest process of the job: %.1f MiB\n", r/1024}'
echo "the same Ghostscript cut under the limits: $limited_pages pages"
awk -v u="$(echo "$tc $t1" | awk '{print $2-$1}')" -v l="$(echo "$t2 $t3" | awk '{print $2-$1}')" \
    'BEGIN {printf "the cut alone: %.2f s under the limits, %.2f s without (ratio %.2f)\n", l, u, l/u}'
echo "Ghostscript page selection runs logged: $runs"
if [ "$limited_pages" != "$pages" ] || [ "$status" != 0 ] || [ -z "$got" ] || [ "$runs" -lt 1 ] || [ "$got" -lt $((cut_bytes * 99 / 100)) ] ||
   [ "$got" = "$bytes" ]; then
    echo "FAILED: the job did not print whole" >&2
    grep -E 'timed out|not started|failed|ALERT: alert qvback' "$work/qvback.err" | tail -5 >&2
    exit 1
fi
echo "printed"
