#!/bin/sh
# Prints a document through the real qvback backend to the fake printer,
# the way the CUPS scheduler would start the backend, and shows what the
# printer received.
#
#   scripts/demo.sh [document.pdf] [options text]
#
# Everything runs in a private network namespace (and a private /tmp), so
# nothing reaches the host's network. Works as root and as an ordinary user.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = "--inside" ]; then
    shift
    BUILD=$1 DOC=$2 OPTIONS=$3
    ip link set lo up
    # Everything the demo needs is opened before a private /tmp hides the
    # host's (the build or the document may live there): the build directory
    # as our working directory, the document as descriptor 3.
    cd "$BUILD"
    exec 3<"$DOC" 4<./backend/qvback 5<"$ROOT/ppd/qvback.ppd"
    OUT=demo
    mount -t tmpfs tmpfs /tmp
    mkdir /tmp/demo
    cat <&4 >/tmp/demo/qvback && chmod 755 /tmp/demo/qvback
    cat <&5 >/tmp/demo/qvback.ppd
    exec 4<&- 5<&-
    ./emulator/qvprinter-emu --address 127.0.0.1 --states STARTED,QUEUED,FINISHED \
        --log "$OUT/printer.log" 2>"$OUT/printer.err" &
    emu=$!
    trap 'kill "$emu" 2>/dev/null; wait "$emu" 2>/dev/null || true' EXIT
    i=0
    until grep -q '^listening' "$OUT/printer.log" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt 100 ] && { echo "fake printer did not start" >&2; exit 1; }
        sleep 0.05
    done

    echo "== qvback, started as the scheduler starts it"
    echo "   argv[0]=qvback://127.0.0.1  job=1 user=$(id -un) title=$(basename "$DOC") copies=1"
    echo "   options: $OPTIONS"
    echo
    rc=0
    DEVICE_URI=qvback://127.0.0.1 PPD=/tmp/demo/qvback.ppd QVBACK_KEEP_JOB_FILES=1 \
        bash -c 'exec -a "qvback://127.0.0.1" "$0" 1 "$1" "$2" 1 "$3" <&3 3<&-' \
        /tmp/demo/qvback "$(id -un)" "$(basename "$DOC")" "$OPTIONS" \
        >"$OUT/backend.out" 2>"$OUT/backend.err" || rc=$?
    echo "== status lines (standard error, ALERT lines left out)"
    grep -v '^ALERT' "$OUT/backend.err" | sed 's/^/   /'
    echo
    echo "== standard output"
    sed 's/^/   /' "$OUT/backend.out"
    echo
    echo "== backend exit code: $rc (0 = printed)"
    sent=$(ls -1 /tmp/qvback/1/ 2>/dev/null | sort | tail -n 1)
    echo
    echo "== what the printer received"
    kill "$emu"; wait "$emu" 2>/dev/null || true
    trap - EXIT
    sed -n 's/^request code=512 json=\(.*\) doc_bytes=\([0-9]*\) sha256=\(.*\)$/   ticket: \1\n   document bytes: \2  sha256: \3/p' "$OUT/printer.log"
    echo "   state queries: $(grep -c '^request code=513' "$OUT/printer.log" || true)"
    if [ -n "$sent" ]; then
        f=$(ls -1t /tmp/qvback/1/* | head -n 1)
        echo "   prepared file in the job directory: $(basename "$f"), $(wc -c < "$f") bytes, sha256 $(sha256sum < "$f" | cut -d' ' -f1)"
    fi
    exit "$rc"
fi

DOC=${1:-}
OPTIONS=${2:-"PageSize=A4 ColorModel=Gray Duplex=DuplexNoTumble page-ranges=1-2 Collate=true"}
"$ROOT/scripts/install-deps.sh"
BUILD=$(mkdir -p "${BUILD_DIR:-$ROOT/build}" && cd "${BUILD_DIR:-$ROOT/build}" && pwd)
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target qvback qvprinter-emu >/dev/null
OUT=$BUILD/demo
rm -rf "$OUT"
mkdir -p "$OUT"
if [ -z "$DOC" ]; then
    DOC=$OUT/sample.pdf
    gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sPAPERSIZE=a4 -o "$DOC" -c \
        "1 1 3 { /n exch def /Helvetica findfont 40 scalefont setfont 72 700 moveto (qvback demo page ) show n 2 string cvs show showpage } for"
    echo "(made a 3-page sample PDF: $DOC)"
fi
DOC=$(cd "$(dirname "$DOC")" && pwd)/$(basename "$DOC")
if [ "$(id -u)" -eq 0 ]; then
    unshare -n -m sh "$0" --inside "$BUILD" "$DOC" "$OPTIONS"
else
    unshare -r -n -m sh "$0" --inside "$BUILD" "$DOC" "$OPTIONS"
fi
