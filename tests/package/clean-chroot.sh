#!/bin/bash
# Builds the source package in a clean chroot of a Debian release, as Debian's
# build daemons do: pbuilder installs only build-essential and the
# Build-Depends, and builds, tests included, as its unprivileged build user
# with no network. lintian then holds the source and the binary package to
# Debian's rules. A Build-Depends that the tree's own machine happens to have
# is found here, and nowhere else.
#
# The chroot's base and the packages it downloads are kept in
# ${PAPYRODESK_PBUILDER_CACHE:-/var/cache/papyrodesk-shares-pbuilder}, made
# once (it needs the Debian mirror) and brought up to date when a week old.
#
# Usage: clean-chroot.sh SOURCE_DIR RELEASE
# Exit status: 0 passed, 1 failed, 77 skipped (never under CI=true).
set -euo pipefail

script_name=clean-chroot
# shellcheck source=../report.sh
source "$(dirname "${BASH_SOURCE[0]}")/../report.sh"

[ $# -eq 2 ] || { say "usage: clean-chroot.sh SOURCE_DIR RELEASE"; exit 1; }
source_dir=$(realpath "$1")
release=$2
cache=${PAPYRODESK_PBUILDER_CACHE:-/var/cache/papyrodesk-shares-pbuilder}
mirror=${PAPYRODESK_PBUILDER_MIRROR:-http://deb.debian.org/debian}

for tool in pbuilder dpkg-source lintian; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ "$(id -u)" -eq 0 ] || skip "pbuilder needs root"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/clean-chroot.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Only what is set here, whatever the machine's own pbuilderrc says: the
# build user and no network are the point of the check.
cat >"$scratch/pbuilderrc" <<EOF
MIRRORSITE=$mirror
DISTRIBUTION=$release
BASETGZ=$cache/base-$release.tgz
APTCACHE=$cache/aptcache-$release
BUILDPLACE=$scratch/build
USENETWORK=no
BUILDUSERID=1234
BUILDUSERNAME=pbuilder
HOOKDIR=
EOF
mkdir -p "$cache/aptcache-$release" "$scratch/build" "$scratch/result"

# One run at a time makes or refreshes a base; builds only read it.
exec 9>"$cache/base-$release.lock"
flock 9
base=$cache/base-$release.tgz
if [ ! -s "$base" ]; then
    say "making the $release base in $base (downloads about 100 MB once)"
    pbuilder create --configfile "$scratch/pbuilderrc" >"$scratch/base.log" 2>&1 || {
        tail -n 30 "$scratch/base.log" >&2
        rm -f "$base"
        say "pbuilder create failed"
        exit 1
    }
elif [ -n "$(find "$base" -mtime +7)" ]; then
    say "bringing the $release base up to date"
    pbuilder update --configfile "$scratch/pbuilderrc" >"$scratch/base.log" 2>&1 || {
        tail -n 30 "$scratch/base.log" >&2
        say "pbuilder update failed"
        exit 1
    }
fi
flock -u 9

# The source package, from the tree as git has it.
mkdir "$scratch/src" "$scratch/src/papyrodesk-shares"
copy_tree "$source_dir" "$scratch/src/papyrodesk-shares"
(cd "$scratch/src" && dpkg-source -b papyrodesk-shares) >"$scratch/source.log" 2>&1 || {
    cat "$scratch/source.log" >&2
    say "dpkg-source failed"
    exit 1
}
dsc=$(echo "$scratch"/src/papyrodesk-shares_*.dsc)

pbuilder build --configfile "$scratch/pbuilderrc" --buildresult "$scratch/result" "$dsc" \
    >"$scratch/build.log" 2>&1 || {
    grep -E 'Failed|FAILED|Not Run|error' "$scratch/build.log" | tail -n 30 >&2
    say "the package does not build in a clean $release chroot"
    exit 1
}
grep -q 'tests passed' "$scratch/build.log" || { say "the $release build ran no tests"; exit 1; }
grep -q 'network access will be disabled during build' "$scratch/build.log" ||
    { say "the $release build had network"; exit 1; }
# The one test that needs root skips itself where the build is not root's.
grep -q 'AFileDirectlyInTheRootDirectory (Skipped)' "$scratch/build.log" ||
    { say "the $release build did not run as pbuilder's unprivileged user"; exit 1; }
# The binary build's .changes names the .deb; pbuilder's source .changes
# beside it names the source package's files.
changes=$scratch/result/papyrodesk-shares_$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)_$(dpkg --print-architecture).changes
[ -f "$changes" ] || { say "the $release build left no .changes: $(ls "$scratch/result")"; exit 1; }

mkdir "$scratch/tmp"
TMPDIR=$scratch/tmp lintian --fail-on error,warning "$changes" "${changes%_*}_source.changes" || {
    say "lintian reports errors or warnings on the $release build"
    exit 1
}
say "$(basename "$changes"): built in a clean $release chroot without network, tested, lintian-clean"
