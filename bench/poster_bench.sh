#!/bin/sh
# A long poster: the join of its tiles against the tile passes that make
# them, measured in the same run (whole-process wall times of every
# Ghostscript and pdfunite run). Goal: the join costs less than the tile
# passes (ratio below 1) at 175 pages and QVSF=200.
# With GS_JOIN=1 the same tiles are also joined by one Ghostscript pdfwrite
# run, as earlier versions did, for comparison.
#   bench/poster_bench.sh
# Environment: BUILD_DIR (default build-prepare), PAGES (default 175),
# QVSF (default 200).
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-prepare}
PAGES=${PAGES:-175}
QVSF=${QVSF:-200}
cmake -S . -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" --target qv_prepare_bench -j2 >/dev/null
WORK=$(mktemp -d /tmp/qv_poster_bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
i=1
: >"$WORK/doc.ps"
while [ "$i" -le "$PAGES" ]; do
  echo "<< /PageSize [595 842] >> setpagedevice /Helvetica findfont 36 scalefont setfont 72 421 moveto (Page $i) show 320 760 moveto (Top $i) show showpage" >>"$WORK/doc.ps"
  i=$((i + 1))
done
gs -q -dSAFER -sDEVICE=pdfwrite -o "$WORK/doc.pdf" "$WORK/doc.ps" >/dev/null
echo "document: $PAGES pages, $(stat -c %s "$WORK/doc.pdf") bytes; QVSF=$QVSF"
set="enlarge$QVSF"
"$BUILD_DIR/prepare/qv_prepare_bench" "$WORK/doc.pdf" "$WORK" "$set"
out="$WORK/$set/420"
echo "  poster: $(pdfinfo "$out" | grep Pages: | tr -s ' '), $(stat -c %s "$out") bytes"
if [ "${GS_JOIN:-0}" = 1 ]; then
  # The same tile files, in the same order, through one Ghostscript join
  # (tile t of page p is 42 + t + "_" + p once there are ten pages or more).
  n=$((QVSF / 100))
  sep=_
  if [ "$PAGES" -lt 10 ] && [ $((n * n)) -lt 10 ]; then sep=; fi
  list=
  p=1
  while [ "$p" -le "$PAGES" ]; do
    t=1
    while [ "$t" -le $((n * n)) ]; do list="$list $WORK/$set/42$t$sep$p"; t=$((t + 1)); done
    p=$((p + 1))
  done
  start=$(date +%s.%N)
  # shellcheck disable=SC2086
  gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -dAutoRotatePages=/None -sOutputFile="$WORK/gsjoin.pdf" $list >/dev/null
  end=$(date +%s.%N)
  echo "  Ghostscript join, same tiles  $(awk "BEGIN { printf \"%8.3f\", $end - $start }") s"
fi
