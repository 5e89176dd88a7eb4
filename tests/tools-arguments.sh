#!/bin/bash
# Each script of tools/ says what it does on --help, and refuses an argument
# it was not made for before it does anything (exit 2): none of them reaches
# the network, apt, a build or debootstrap here, which the time they take
# and what they print show.
#
# Usage: tests/tools-arguments.sh SOURCE_DIR
set -uo pipefail
script_name="tools-arguments"
# shellcheck source=report.sh
source "$(dirname "${BASH_SOURCE[0]}")/report.sh"
cd "$1" || exit 1

# the command line, and the status it must end with
while read -r status line; do
    read -ra argv <<<"$line"
    said=$(timeout 10 "${argv[@]}" </dev/null 2>&1)
    got=$?
    [ "$got" = "$status" ] || fail "$line: exit $got, not $status: $said"
    if [ "$status" = 0 ]; then
        [[ $said == *Usage:* ]] || fail "$line says no usage: $said"
    else
        [ "$(wc -l <<<"$said")" = 1 ] || fail "$line says more than one line: $said"
    fi
done <<'EOF2'
0 tools/setup-and-run --help
2 tools/setup-and-run --check
0 tools/test-all --help
2 tools/test-all --verbose
0 tools/fresh-machine --help
2 tools/fresh-machine --release trixie
2 tools/fresh-machine sid
2 tools/fresh-machine trixie tests
2 tools/fresh-machine trixie test now
0 tools/install-missing --help
2 tools/install-missing
2 tools/install-missing who-alone
0 tools/on-this-server --help
EOF2

[ "$failures" -eq 0 ] || exit 1
say "passed"
