#!/bin/sh
# The Debian packages from a clean clone to a purge:
#   1. clone HEAD, `apt-get build-dep ./`, `dpkg-buildpackage -us -uc -b` as
#      an ordinary user (so the build-time tests show they need no root);
#   2. lintian: no error and no warning that is not overridden;
#   3. printer-driver-qvback holds exactly the driver's files and
#      qv-printer-app exactly the application's, with their modes;
#   4. `apt-get install ./...deb` of both, then the scheduler tests against
#      the installed backend, filter and PPDs (QV_TEST_INSTALLED=1: a private
#      cupsd in private namespaces, `lpinfo -m`, jobs to the fake printer);
#      the installed application lists both drivers, and its systemd unit is
#      installed, enabled and starts the installed program (systemd itself
#      does not run here, so nothing starts it);
#   5. `apt-get purge` of both leaves none of their files behind, nor the
#      application's state and spool directories or the unit's enablement.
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
driver=printer-driver-qvback
app=qv-printer-app
pkgs="$driver $app"
jobs=${JOBS:-$(nproc)}

scripts/install-deps.sh --package

# Not below /tmp: the scheduler tests mount a private /tmp over it, and their
# helper programs are in this build tree.
work=$(mktemp -d /var/tmp/qv-package.XXXXXX)
# Known to dpkg in any state but purged (config-files too).
installed() {
    case "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" in
    "" | *not-installed) return 1 ;;
    *) return 0 ;;
    esac
}
cleanup() {
    for p in $pkgs; do
        if installed "$p"; then
            DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$p" >/dev/null || true
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

step() { echo "install_test: $*"; }
fail() { echo "install_test: FAILED: $*" >&2; exit 1; }
as_builder() { setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$work" "$@"; }

step "building $pkgs from a clean clone"
git clone --quiet "$repo" "$work/src"
(cd "$work/src" && DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq ./ >/dev/null)
chown -R nobody:nogroup "$work"
(cd "$work/src" && as_builder env DEB_BUILD_OPTIONS="parallel=$jobs" \
    dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
    { tail -n 80 "$work/build.log" >&2; fail "dpkg-buildpackage"; }
grep -E '^[0-9]+% tests passed' "$work/build.log" || fail "no build-time tests ran"
driver_deb=$(ls "$work/${driver}_"*.deb)
app_deb=$(ls "$work/${app}_"*.deb)

step "lintian"
(cd "$work" && as_builder lintian --fail-on error,warning "$work"/*.changes) || fail "lintian"

# Name, mode and owner of every file and link in a package; no directories.
contents() {
    dpkg-deb -c "$1" |
        awk '$1 !~ /^d/ { s = $1 " " $2 " " $6; if ($7 == "->") s = s " -> " $8; print s }' |
        sort
}

step "contents of $driver"
contents "$driver_deb" >"$work/contents"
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
diff -u "$work/expected" "$work/contents" || fail "contents of $driver"

step "contents of $app"
contents "$app_deb" >"$work/contents"
sort >"$work/expected" <<'EOF'
-rw-r--r-- root/root ./etc/default/qv-printer-app
-rw-r--r-- root/root ./lib/systemd/system/qv-printer-app.service
-rw-r--r-- root/root ./usr/share/doc/qv-printer-app/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/qv-printer-app/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/qv-printer-app
-rw-r--r-- root/root ./usr/share/man/man1/qv-printer-app.1.gz
-rwxr-xr-x root/root ./usr/bin/qv-printer-app
EOF
diff -u "$work/expected" "$work/contents" || fail "contents of $app"
[ "$(dpkg-deb -f "$app_deb" Recommends)" = avahi-daemon ] || fail "$app does not recommend avahi-daemon"

# Without the recommended Avahi daemon: here it would be started and
# announce itself on the host's networks.
step "installing $driver_deb $app_deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "$driver_deb" "$app_deb" >/dev/null
for p in $pkgs; do
    dpkg -L "$p" >>"$work/files"
done

step "scheduler tests against the installed driver"
builddir="$work/src/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)"
QV_TEST_INSTALLED=1 ctest --test-dir "$builddir" -L needs-root --output-on-failure -j "$jobs" ||
    fail "scheduler tests against the installed driver"

step "the installed $app"
# "drivers" only lists them: no listener, no discovery.
timeout 60 qv-printer-app drivers >"$work/drivers" || fail "qv-printer-app drivers"
cut -d' ' -f1 "$work/drivers" | sort >"$work/driver-names"
printf 'jnback\nqvback\n' | diff -u - "$work/driver-names" || fail "qv-printer-app drivers does not list both drivers"
grep -qx /etc/default/qv-printer-app "/var/lib/dpkg/info/$app.conffiles" ||
    fail "/etc/default/qv-printer-app is not a conffile"
unit=/lib/systemd/system/qv-printer-app.service
[ -f "$unit" ] || fail "$unit not installed"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
# shellcheck disable=SC2086
set -- $exec_start
if [ "$1" != /usr/bin/qv-printer-app ] || [ ! -x "$1" ] || [ "$2" != server ]; then
    fail "ExecStart does not start the installed server: $exec_start"
fi
grep -qx 'EnvironmentFile=-/etc/default/qv-printer-app' "$unit" ||
    fail "the unit does not read /etc/default/qv-printer-app"
wants=/etc/systemd/system/multi-user.target.wants/qv-printer-app.service
[ "$(readlink "$wants")" = "$unit" ] || fail "the unit is not enabled ($wants)"
if command -v systemd-analyze >/dev/null 2>&1; then
    # Unknown keys are only warned about; the manual page is checked above
    # (and a minimal system may leave manual pages out).
    if ! systemd-analyze verify --man=no "$unit" >"$work/verify" 2>&1; then
        cat "$work/verify" >&2
        fail "systemd-analyze verify $unit"
    fi
    if grep -F qv-printer-app.service "$work/verify" >&2; then
        fail "systemd-analyze verify warns about $unit"
    fi
else
    step "systemd-analyze not present: the unit is not verified"
fi

# What the server keeps when it has run as root (its defaults, and the
# unit's StateDirectory): the purge removes it with the package.
for dir in /var/lib/qv-printer-app /var/spool/qv-printer-app; do
    [ -d "$dir" ] || mkdir -m 0700 "$dir"
    : >"$dir/left-by-the-server"
done

step "purging"
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $pkgs >/dev/null
for p in $pkgs; do
    ! installed "$p" || fail "$p is still installed"
done
left=0
while IFS= read -r path; do
    [ "$path" = /. ] && continue
    [ -e "$path" ] || [ -L "$path" ] || continue
    # A directory that other packages share stays (also one that is a link
    # on a merged-/usr system, as /lib): after the purge dpkg knows a path
    # only from the packages that remain.
    if [ -d "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then
        continue
    fi
    echo "install_test: left behind: $path" >&2
    left=$((left + 1))
done <"$work/files"
for path in /var/lib/qv-printer-app /var/spool/qv-printer-app "$wants" \
    $(find /etc/systemd /var/lib/systemd -name 'qv-printer-app*' 2>/dev/null); do
    [ -e "$path" ] || [ -L "$path" ] || continue
    echo "install_test: left behind: $path" >&2
    left=$((left + 1))
done
[ "$left" -eq 0 ] || fail "$left paths of $pkgs left after the purge"
step "passed"
