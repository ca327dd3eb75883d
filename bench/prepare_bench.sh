#!/bin/sh
# Wall time of the document preparation stages on a 100-page PDF, and the
# pipeline's own overhead beyond the Ghostscript and pdfinfo runs it starts
# (target: under 5 % of the pipeline's wall time), measured in the same run.
#   bench/prepare_bench.sh [set...]     (default: all sets)
# Environment: BUILD_DIR (default build-prepare), PAGES (default 100).
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-prepare}
PAGES=${PAGES:-100}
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
echo "document: $PAGES pages, $(stat -c %s "$WORK/doc.pdf") bytes"
if [ $# -eq 0 ]; then set -- even-reverse enlarge200 topicture shrink-ranges; fi
"$BUILD_DIR/prepare/qv_prepare_bench" "$WORK/doc.pdf" "$WORK" "$@"
