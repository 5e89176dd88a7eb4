#!/bin/bash
# The playbook and the collection held to ansible-lint's production profile,
# offline, as the machine is. Paths are named: without them ansible-lint looks
# only at what git tracks, which outside a git clone is next to nothing.
#
# The collection needs ansible-core 2.14, Debian 12's; the ansible-lint of
# Debian 13 counts only newer ones as supported unless told that 2.14 is too,
# and the older one's configuration has no word for that.
#
# Usage: ansible_lint.sh SOURCE_DIR
set -euo pipefail

cd "$1/deploy/ansible"
# The collection where the playbook finds it, beside it. Named down to
# ansible_collections, which Ansible takes as well: the ansible-lint of
# Debian 12 loads collections from the folder above the path it is given,
# and with the folder above that would resolve none of the collection's
# modules, nor check their arguments.
export ANSIBLE_COLLECTIONS_PATH=$PWD/collections/ansible_collections
config=()
if /usr/bin/python3 -c 'from ansiblelint.config import Options; Options().supported_ansible_also' 2>/dev/null; then
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/ansible-lint.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    printf -- '---\nsupported_ansible_also:\n  - "2.14."\n' >"$scratch/config.yml"
    config=(-c "$scratch/config.yml" --project-dir .)
fi
# Absolute paths: ansible-core 2.19 cannot read a module's documentation
# from a relative one, and says so as an error.
said=$(ansible-lint "${config[@]}" --offline --nocolor --profile production \
    "$PWD/site.yml" "$PWD/server.yml" "$PWD/collections/ansible_collections/papyrodesk/shares" 2>&1) || { echo "$said"; exit 1; }
echo "$said"
if grep -q 'Unable to resolve FQCN' <<<"$said"; then
    echo "ansible_lint: the collection's modules were not resolved, so their arguments went unchecked"
    exit 1
fi
