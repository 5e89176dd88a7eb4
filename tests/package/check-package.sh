#!/bin/bash
# Builds the Debian package from the source tree the way Debian builds
# packages, holds it to lintian, and runs the packaged program. Builds it a
# second time, elsewhere, under another umask, time zone, locale and clock:
# the two packages must be the same byte for byte, as Debian checks every
# package (diffoscope names what differs).
#
# Usage: check-package.sh SOURCE_DIR FIXTURE
# Exit status: 0 passed, 1 failed, 77 skipped (never under CI=true).
set -euo pipefail

script_name=check-package
# shellcheck source=../report.sh
source "$(dirname "${BASH_SOURCE[0]}")/../report.sh"

[ $# -eq 2 ] || { say "usage: check-package.sh SOURCE_DIR FIXTURE"; exit 1; }
source_dir=$(realpath "$1")
fixture=$(realpath "$2")

for tool in dpkg-buildpackage dh lintian fakeroot unshare diffoscope; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -d /etc/samba ] || skip "/etc/samba is missing (samba), needed as a mount point"
unshare --mount true 2>/dev/null || skip "cannot make a mount namespace here (needs root)"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/check-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# dpkg-buildpackage leaves its results beside the tree, so the tree is copied
# into scratch: the tracked files, or all but the build directory.
mkdir "$scratch/src"
copy_tree "$source_dir" "$scratch/src"

(cd "$scratch/src" && umask 022 && TZ=UTC LC_ALL=C.UTF-8 dpkg-buildpackage -us -uc -b) \
    >"$scratch/build.log" 2>&1 || {
    tail -n 40 "$scratch/build.log" >&2
    say "dpkg-buildpackage failed"
    exit 1
}
grep -q 'tests passed' "$scratch/build.log" || { say "the package build ran no tests"; exit 1; }
deb=$(echo "$scratch"/papyrodesk-shares_*_*.deb)
[ -f "$deb" ] || { say "no package was built"; exit 1; }

# lintian's own temporary files go with the rest of this check's.
mkdir "$scratch/tmp"
TMPDIR=$scratch/tmp lintian --fail-on error,warning "$deb" || { say "lintian reports errors or warnings"; exit 1; }

# The program and its manual, and nothing that runs on installation.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')
want="./usr/bin/papyrodesk-shares-preview ./usr/sbin/papyrodesk-shares ./usr/share/doc/papyrodesk-shares/changelog.gz ./usr/share/doc/papyrodesk-shares/copyright ./usr/share/man/man1/papyrodesk-shares-preview.1.gz ./usr/share/man/man8/papyrodesk-shares.8.gz ./usr/share/papyrodesk-shares/shares.conf "
[ "$files" = "$want" ] || { say "the package holds: $files"; exit 1; }
mkdir "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"
for script in preinst postinst prerm postrm config triggers; do
    [ ! -e "$scratch/control/$script" ] || { say "the package has a $script script"; exit 1; }
done

# The packaged program, in a mount namespace whose /etc/samba is a tmpfs.
dpkg-deb -x "$deb" "$scratch/root"
printf '[global]\n   workgroup = WORKGROUP\n' >"$scratch/before"
cat "$scratch/before" "$fixture" >"$scratch/expected"
# shellcheck disable=SC2016 # expanded by the inner shell, from its arguments
unshare --mount --propagation private sh -c '
    mount -t tmpfs -o mode=755 check-package /etc/samba &&
    cp "$2/before" /etc/samba/smb.conf &&
    "$1/usr/sbin/papyrodesk-shares" </dev/null >"$2/out" 2>&1 &&
    cp /etc/samba/smb.conf "$2/after"' sh "$scratch/root" "$scratch" || {
    say "the packaged program failed: $(cat "$scratch/out" 2>/dev/null)"
    exit 1
}
[ ! -s "$scratch/out" ] || { say "the packaged program printed: $(cat "$scratch/out")"; exit 1; }
cmp "$scratch/expected" "$scratch/after" || { say "the packaged program wrote other bytes"; exit 1; }
cmp "$fixture" "$scratch/root/usr/share/papyrodesk-shares/shares.conf" ||
    { say "the package ships other bytes than a run appends"; exit 1; }
# The second build: another path, of another depth, and nothing of the
# first's environment but what Debian's tools set themselves.
again=$scratch/again/a/longer/path/to/the/tree
mkdir -p "$again/papyrodesk-shares"
copy_tree "$source_dir" "$again/papyrodesk-shares"
# The clock is a year and a month ahead (libfaketime), and this build runs
# no tests, which Debian's nocheck must leave the package the same for:
# libfaketime shares a lock among every process it is loaded into, and the
# behaviour tests' runs killed at random moments die holding it.
libfaketime=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/faketime/libfaketime.so.1
[ -f "$libfaketime" ] || skip "$libfaketime is missing (libfaketime)"
(cd "$again/papyrodesk-shares" && umask 002 &&
    TZ=XYZ-14 LC_ALL=C LANG=C DEB_BUILD_OPTIONS=nocheck LD_PRELOAD=$libfaketime FAKETIME=+397d \
        dpkg-buildpackage -us -uc -b) \
    >"$scratch/again.log" 2>&1 || {
    tail -n 40 "$scratch/again.log" >&2
    say "the second dpkg-buildpackage failed"
    exit 1
}
other=$again/$(basename "$deb")
[ -f "$other" ] || { say "the second build made no $(basename "$deb")"; exit 1; }
cmp -s "$deb" "$other" || {
    diffoscope --text - "$deb" "$other" | head -n 80 >&2 || true
    say "two builds of the same tree differ"
    exit 1
}
say "$(basename "$deb"): built, lintian-clean, appends the four sections, the same bytes when built again"
