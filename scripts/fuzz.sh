#!/bin/sh
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a
# given time on its seed corpus.
#   scripts/fuzz.sh SECONDS [TARGET...]
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_PARALLEL (targets
# run at once, default 2), FUZZ_LOG_DIR (default FUZZ_BUILD_DIR/fuzz-logs),
# FUZZ_KEEP_CORPUS=1 to add new inputs to fuzz/corpus/<target>/ instead of
# a scratch directory.
# A crash, leak, sanitizer report or time-out makes the script fail; the
# input that caused it is left in the log directory.
set -eu
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
PARALLEL=${FUZZ_PARALLEL:-2}
LOGS=${FUZZ_LOG_DIR:-$BUILD/fuzz-logs}
ALL="tcp_frame usb_frame responses discovery options page_ranges pdfinfo tiff_pages"
TARGETS=${*:-$ALL}

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DQV_FUZZ=ON -DQV_SANITIZE=ON -DQV_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target fuzzers -j 2 >/dev/null
mkdir -p "$LOGS"

run_one() {
  t=$1
  corpus=fuzz/corpus/$t
  work=$corpus
  if [ "${FUZZ_KEEP_CORPUS:-0}" != 1 ]; then
    work=$LOGS/$t.corpus
    rm -rf "$work"
    mkdir -p "$work"
  fi
  # The log lines of the code under test go to stderr: closed (mask 3) so
  # that they do not slow the run; libFuzzer's own report still shows.
  # A page list or a pdfinfo answer may lead a stage through long loops,
  # which -timeout reports as a finding.
  if UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
     LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp \
     nice -n 19 "$BUILD/fuzz/fuzz_$t" "$work" "$corpus" -max_total_time="$SECONDS_PER_TARGET" \
       -max_len=70000 -timeout=20 -rss_limit_mb=2048 -close_fd_mask=3 \
       -artifact_prefix="$LOGS/$t-" -print_final_stats=1 >"$LOGS/$t.log" 2>&1; then
    echo "fuzz_$t: $(grep -E '^#[0-9]+.*DONE' "$LOGS/$t.log" | tail -1)"
    return 0
  fi
  echo "fuzz_$t: FAILED, see $LOGS/$t.log"
  grep -E 'ERROR|SUMMARY|property violated|Test unit written' "$LOGS/$t.log" | head -5
  return 1
}

status=0
pids=""
for t in $TARGETS; do
  run_one "$t" &
  pids="$pids $!"
  set -- $pids
  if [ $# -ge "$PARALLEL" ]; then
    wait "$1" || status=1
    shift
    pids="$*"
  fi
done
for p in $pids; do wait "$p" || status=1; done
exit $status
