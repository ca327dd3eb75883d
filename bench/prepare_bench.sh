#!/bin/sh
# Wall time of the document preparation stages on a 100-page PDF, and the
# pipeline's own overhead beyond the Ghostscript and pdfinfo runs it starts
# (target: under 5 % of the pipeline's wall time), measured in the same run.
# The 3 x 3 poster (enlarge300) runs on the first POSTER_PAGES pages.
#   bench/prepare_bench.sh [set...]     (default: all sets)
# Environment: BUILD_DIR (default build-prepare), PAGES (default 100),
# POSTER_PAGES (default 20).
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-prepare}
PAGES=${PAGES:-100}
POSTER_PAGES=${POSTER_PAGES:-20}
cmake -S . -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" --target qv_prepare_bench -j2 >/dev/null
WORK=$(mktemp -d /tmp/qv_prepare_bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
i=1
: >"$WORK/doc.ps"
while [ "$i" -le "$PAGES" ]; do
  echo "<< /PageSize [595 842] >> setpagedevice /Helvetica findfont 36 scalefont setfont 72 421 moveto (Page $i) show showpage" >>"$WORK/doc.ps"
  i=$((i + 1))
done
gs -q -dSAFER -sDEVICE=pdfwrite -o "$WORK/doc.pdf" "$WORK/doc.ps" >/dev/null
gs -q -dSAFER -dFirstPage=1 -dLastPage="$POSTER_PAGES" -sDEVICE=pdfwrite -o "$WORK/poster.pdf" "$WORK/doc.pdf" >/dev/null
echo "document: $PAGES pages, $(stat -c %s "$WORK/doc.pdf") bytes; poster document: $POSTER_PAGES pages"
if [ $# -eq 0 ]; then set -- even-reverse reverse-all enlarge200 enlarge300 topicture shrink-ranges; fi
for set in "$@"; do
  doc=doc.pdf
  if [ "$set" = enlarge300 ]; then doc=poster.pdf; fi
  "$BUILD_DIR/prepare/qv_prepare_bench" "$WORK/$doc" "$WORK" "$set"
done
