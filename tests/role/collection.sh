#!/bin/bash
# The collection as a user gets it: built by ansible-galaxy from the tree,
# with no warning, and its tarball installed, into OUT. The tests of the role
# and its module run against what is installed there, not the tree.
#
# Usage: collection.sh SOURCE_DIR OUT
#   OUT/papyrodesk-shares-VERSION.tar.gz   the tarball
#   OUT/collections/ansible_collections/papyrodesk/shares   installed from it
# Exit status: 0 passed, 1 failed, 77 skipped (never under CI=true).
set -euo pipefail

script_name=collection
# shellcheck source=../report.sh
source "$(dirname "${BASH_SOURCE[0]}")/../report.sh"

[ $# -eq 2 ] || { say "usage: collection.sh SOURCE_DIR OUT"; exit 1; }
tree=$1/deploy/ansible/collections/ansible_collections/papyrodesk/shares
out=$(realpath -m "$2")
command -v ansible-galaxy >/dev/null || skip "ansible-galaxy is not installed (ansible-core)"

rm -rf "$out"
mkdir -p "$out/ansible"
export ANSIBLE_HOME=$out/ansible ANSIBLE_LOCAL_TEMP=$out/ansible/tmp ANSIBLE_NOCOLOR=1
(cd "$tree" && ansible-galaxy collection build --output-path "$out") >"$out/build.log" 2>&1 ||
    { cat "$out/build.log" >&2; fail "ansible-galaxy cannot build the collection"; exit 1; }
if grep -qi "warning" "$out/build.log"; then
    cat "$out/build.log" >&2
    fail "ansible-galaxy builds the collection with a warning"
fi
tarball=$(find "$out" -maxdepth 1 -name 'papyrodesk-shares-*.tar.gz')
ansible-galaxy collection install --offline -p "$out/collections" "$tarball" >"$out/install.log" 2>&1 ||
    { cat "$out/install.log" >&2; fail "ansible-galaxy cannot install $tarball"; exit 1; }
# What the tree holds and the tarball lacks (or the reverse) is a file that
# build_ignore hides; galaxy.yml becomes MANIFEST.json.
diff <(cd "$tree" && find . -type f ! -name galaxy.yml ! -name '*.pyc' ! -path '*/__pycache__/*' | sort) \
    <(cd "$out/collections/ansible_collections/papyrodesk/shares" && find . -type f \
        ! -name MANIFEST.json ! -name FILES.json | sort) >&2 ||
    fail "the installed collection does not hold the tree's files"

# The licence with every copy, as ISC asks, the same as the project's.
cmp -s "$1/LICENSE" "$out/collections/ansible_collections/papyrodesk/shares/LICENSE" ||
    fail "the installed collection does not carry the project's LICENSE"
for plugin in $(cd "$tree" && find plugins -name '*.py'); do
    grep -qx '# SPDX-License-Identifier: ISC' "$tree/$plugin" || fail "$plugin has no SPDX licence line"
done

[ "$failures" -eq 0 ] || exit 1
say "built $(basename "$tarball") without a warning and installed it"
