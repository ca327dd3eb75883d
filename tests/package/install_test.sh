#!/bin/sh
# The Debian package from a clean clone to a purge:
#   1. clone HEAD, `apt-get build-dep ./`, `dpkg-buildpackage -us -uc -b` as
#      an ordinary user (so the build-time tests show they need no root);
#   2. lintian: no error and no warning that is not overridden;
#   3. the package holds exactly the driver's files, with their modes;
#   4. `apt-get install ./...deb`, then the scheduler tests against the
#      installed backend, filter and PPDs (QV_TEST_INSTALLED=1: a private
#      cupsd in private namespaces, `lpinfo -m`, jobs to the fake printer);
#   5. `apt-get purge` leaves none of the package's files behind.
#
# It installs into the system, so it runs only on a throwaway machine as
# root with CI=true (.ci/run), never from scripts/check.sh on a developer's
# machine.
set -eu

if [ "${CI:-}" != true ] || [ "$(id -u)" -ne 0 ]; then
    echo "install_test: installs a package into the system; runs only as root with CI=true" >&2
    exit 2
fi

cd "$(dirname "$0")/../.."
repo=$PWD
pkg=printer-driver-qvback
jobs=${JOBS:-$(nproc)}

scripts/install-deps.sh --package

# Not below /tmp: the scheduler tests mount a private /tmp over it, and their
# helper programs are in this build tree.
work=$(mktemp -d /var/tmp/qv-package.XXXXXX)
cleanup() {
    if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed"; then
        apt-get purge -y -qq "$pkg" >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

step() { echo "install_test: $*"; }
fail() { echo "install_test: FAILED: $*" >&2; exit 1; }
as_builder() { setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$work" "$@"; }

step "building $pkg from a clean clone"
git clone --quiet "$repo" "$work/src"
(cd "$work/src" && DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq ./ >/dev/null)
chown -R nobody:nogroup "$work"
(cd "$work/src" && as_builder env DEB_BUILD_OPTIONS="parallel=$jobs" \
    dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
    { tail -n 80 "$work/build.log" >&2; fail "dpkg-buildpackage"; }
grep -E '^[0-9]+% tests passed' "$work/build.log" || fail "no build-time tests ran"
deb=$(ls "$work/${pkg}_"*.deb)

step "lintian"
(cd "$work" && as_builder lintian --fail-on error,warning "$work"/*.changes) || fail "lintian"

step "contents"
# Name, mode and owner of every file and link; no directories.
dpkg-deb -c "$deb" |
    awk '$1 !~ /^d/ { s = $1 " " $2 " " $6; if ($7 == "->") s = s " -> " $8; print s }' |
    sort >"$work/contents"
sort >"$work/expected" <<'EOF'
-rwxr--r-- root/root ./usr/lib/cups/backend/qvback
-rwxr-xr-x root/root ./usr/lib/cups/filter/pstoqvp
-rw-r--r-- root/root ./usr/share/doc/printer-driver-qvback/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/printer-driver-qvback/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/printer-driver-qvback
-rw-r--r-- root/root ./usr/share/man/man8/pstoqvp.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/qvback.8.gz
-rw-r--r-- root/root ./usr/share/ppd/qvback/jnback.ppd
-rw-r--r-- root/root ./usr/share/ppd/qvback/qvback.ppd
lrwxrwxrwx root/root ./usr/lib/cups/backend/jnback -> qvback
EOF
diff -u "$work/expected" "$work/contents" || fail "package contents"

step "installing $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
dpkg -L "$pkg" >"$work/files"

step "scheduler tests against the installed driver"
builddir="$work/src/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)"
QV_TEST_INSTALLED=1 ctest --test-dir "$builddir" -L needs-root --output-on-failure -j "$jobs" ||
    fail "scheduler tests against the installed driver"

step "purging"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$pkg" >/dev/null
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "installed"; then
    fail "$pkg is still installed"
fi
left=0
while IFS= read -r path; do
    [ "$path" = /. ] && continue
    [ -e "$path" ] || [ -L "$path" ] || continue
    # A directory that other packages share stays.
    if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then
        continue
    fi
    echo "install_test: left behind: $path" >&2
    left=$((left + 1))
done <"$work/files"
[ "$left" -eq 0 ] || fail "$left paths of $pkg left after the purge"
step "passed"
