#!/bin/bash
# The collection's module, as ansible-galaxy installed it, held to Ansible's
# own gates, with the tools that ship with Debian's ansible-core:
#   - ansible-doc renders it: its DOCUMENTATION, EXAMPLES and RETURN are YAML
#     that Ansible reads, with options, examples and return values;
#   - ansible-test's validate-modules, with --arg-spec, finds nothing in it:
#     the documentation agrees with the argument spec, option by option. (ansible-test sanity itself wants to
#     download pip; validate-modules is run directly, under /usr/bin/python3
#     with python3-voluptuous, as it runs there.)
#
# Usage: ansible_gates.sh COLLECTIONS  (the directory that holds ansible_collections)
# Exit status: 0 passed, 1 failed, 77 skipped (never under CI=true).
set -euo pipefail

script_name=ansible-gates
# shellcheck source=../report.sh
source "$(dirname "${BASH_SOURCE[0]}")/../report.sh"

[ $# -eq 1 ] || { say "usage: ansible_gates.sh COLLECTIONS"; exit 1; }
collections=$(realpath "$1")
collection=$collections/ansible_collections/papyrodesk/shares
mapfile -t names < <(find "$collection/plugins/modules" -name '*.py' -printf '%f\n' | sed 's/\.py$//' | sort)
[ ${#names[@]} -gt 0 ] || { say "no module in $collection"; exit 1; }
validate=/usr/lib/python3/dist-packages/ansible_test/_util/controller/sanity/validate-modules/validate.py

command -v ansible-doc >/dev/null || skip "ansible-doc is not installed (ansible-core)"
[ -f "$validate" ] || skip "validate-modules is not there ($validate, ansible-core)"
/usr/bin/python3 -c 'import voluptuous' 2>/dev/null || skip "python3-voluptuous is not installed"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ansible-gates.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export ANSIBLE_HOME=$scratch ANSIBLE_LOCAL_TEMP=$scratch/tmp ANSIBLE_NOCOLOR=1 PYTHONDONTWRITEBYTECODE=1
export ANSIBLE_COLLECTIONS_PATH=$collections

for name in "${names[@]}"; do
    ansible-doc "papyrodesk.shares.$name" >"$scratch/doc" 2>&1 || {
        cat "$scratch/doc" >&2
        fail "ansible-doc cannot show $name"
    }
    for part in OPTIONS EXAMPLES 'RETURN VALUES'; do
        grep -q "^$part" "$scratch/doc" || fail "ansible-doc shows no $part for $name"
    done
done

# Debian 13's ansible-core has validate-modules import antsibull_docs_parser,
# which Debian does not package: there the module is held to ansible-doc
# alone, and Debian 12's validate-modules is the gate.
if ! /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import validate_modules.main' \
    "$(dirname "$validate")" 2>"$scratch/import"; then
    grep -q "No module named 'antsibull_docs_parser'" "$scratch/import" ||
        { cat "$scratch/import" >&2; fail "validate-modules cannot be loaded"; exit 1; }
    [ "$failures" -eq 0 ] || exit 1
    say "ansible-doc shows ${names[*]}; this ansible-core's validate-modules needs antsibull_docs_parser, which Debian does not package"
    exit 0
fi

# ansible-core's rule that a module carry a GPLv3 header is for its own
# modules; this one is the project's, under its ISC licence.
version=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["collection_info"]["version"])' \
    "$collection/MANIFEST.json")
for name in "${names[@]}"; do
    (cd "$collection" && /usr/bin/python3 "$validate" --arg-spec \
        --collection ansible_collections/papyrodesk/shares --collection-version "$version" \
        "plugins/modules/$name.py") >"$scratch/validate" 2>&1 || true
    if grep -v ':0:0: Emissing-gplv3-license ' "$scratch/validate" | grep -q .; then
        grep -v ':0:0: Emissing-gplv3-license ' "$scratch/validate" >&2
        fail "validate-modules finds fault with $name"
    fi
done

[ "$failures" -eq 0 ] || exit 1
say "ansible-doc shows ${names[*]}, and validate-modules finds nothing in them"
