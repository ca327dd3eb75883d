#!/bin/sh
# Installs, with apt-get, every Debian package that building, testing and the
# demo need. Quick when everything is already there.
#   scripts/install-deps.sh            build, tests, fuzzing and the demo
#   scripts/install-deps.sh --package  also the Debian packaging tools
set -eu

# llvm brings llvm-symbolizer: without it the sanitizers cannot name the
# functions in a report, and a leak suppression by function name (the
# fuzzers' libcups one) never matches.
PKGS="cmake g++ make pkg-config googletest libgtest-dev libgmock-dev
libcups2-dev libusb-1.0-0-dev libcjson-dev ghostscript poppler-utils
iproute2 util-linux procps time
umockdev libumockdev-dev
cups cups-client cups-ipp-utils cups-filters
clang libclang-rt-dev llvm
libpappl-dev libtiff-dev libpam0g-dev openssl chromium"
if [ "${1:-}" = --package ]; then
    PKGS="$PKGS dpkg-dev debhelper fakeroot lintian"
fi

missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "install-deps: installing:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
