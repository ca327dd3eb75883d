#!/bin/sh
# Installs what is missing, builds, and runs the whole test suite.
#   scripts/check.sh            build in build/ and run every test, then the
#                               sanitizer pass and a short fuzzing run
#   SANITIZE=0 FUZZ_SECONDS=0 scripts/check.sh
#                               the first pass only (the quick loop)
# Environment: JOBS (parallel build and test jobs), BUILD_DIR, ASAN_BUILD_DIR,
# SANITIZE (0: no sanitizer pass), FUZZ_SECONDS (0: no fuzzing).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"

# Second pass: the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, in its own build directory; then a short run
# of every fuzz target (clang). SANITIZE=0 or FUZZ_SECONDS=0 skip them.
if [ "${SANITIZE:-1}" != 0 ]; then
  ASAN_BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
  cmake -S . -B "$ASAN_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=ON >/dev/null
  cmake --build "$ASAN_BUILD_DIR" -j "$JOBS"
  # umockdev's preload library comes before the ASan runtime in the USB
  # tests; libcups keeps a few strings of a malformed PPD (fuzz/lsan.supp).
  # The 2.5 GiB filter test limits the address space to 256 MiB, which the
  # sanitizer's shadow memory alone exceeds: it runs in the first pass only.
  ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 \
  LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$ASAN_BUILD_DIR" --output-on-failure -j "$JOBS" \
      -E '^Filter\.StreamsFilesOfMoreThanTwoGigabytes$'
fi
if [ "${FUZZ_SECONDS:-25}" != 0 ]; then
  FUZZ_PARALLEL=$JOBS scripts/fuzz.sh "${FUZZ_SECONDS:-25}"
fi
