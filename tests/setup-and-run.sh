#!/bin/bash
# The README's first command as an administrator with an untidy server meets
# it: tools/setup-and-run in private mount namespaces, where /etc/samba is a
# tmpfs holding the case's configuration and /var an overlay of this
# machine's, so that /var/papyrodesk is the case's own. Nothing on the host
# changes but the build in build/release.
#
# Usage: tests/setup-and-run.sh SOURCE_DIR
# Exit status: 0 passed, 1 failed, 77 skipped (never under CI=true).
set -uo pipefail
script_name="setup-and-run"
# shellcheck source=report.sh
source "$(dirname "${BASH_SOURCE[0]}")/report.sh"

source_dir=$(realpath "$1")
stock=/usr/share/samba/smb.conf
for tool in testparm unshare setpriv; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -f "$stock" ] || skip "$stock is missing (samba-common)"
unshare --mount true 2>/dev/null || skip "cannot make a mount namespace here (needs root)"
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT

# $1 the case, $2 the configuration before, $3 what to do to the folders
# first; then tools/setup-and-run, twice. What it said in $scratch/$1.out and
# .second, the file after in $scratch/$1.conf, and the folders' owners.
run_case() {
    mkdir -p "$scratch/$1/upper" "$scratch/$1/work"
    printf '%b' "$2" >"$scratch/$1.before"
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --mount --propagation private sh -c '
        scratch=$1 name=$2 source_dir=$3 folders=$4
        mount -t overlay papyrodesk-var -o "lowerdir=/var,upperdir=$scratch/$name/upper,workdir=$scratch/$name/work" /var &&
        mount -t tmpfs -o mode=755 papyrodesk-etc /etc/samba || exit 1
        cp "$scratch/$name.before" /etc/samba/smb.conf
        rm -rf /var/papyrodesk
        eval "$folders"
        "$source_dir/tools/setup-and-run" >"$scratch/$name.out" 2>&1
        echo "exit $?" >>"$scratch/$name.out"
        "$source_dir/tools/setup-and-run" >"$scratch/$name.second" 2>&1
        cp /etc/samba/smb.conf "$scratch/$name.conf"
        ls /var/papyrodesk >"$scratch/$name.folders" 2>/dev/null
    ' sh "$scratch" "$1" "$source_dir" "$3"
}
appended() { cmp -s "$scratch/$1.conf" <(cat "$scratch/$1.before" "$shares_file"); }
unchanged() { cmp -s "$scratch/$1.conf" "$scratch/$1.before"; }
said() { grep -qF -- "$2" "$scratch/$1.out" || fail "$1: '$2' not said: $(cat "$scratch/$1.out")"; }

stock_text=$(sed 's/\\/\\\\/g; s/%/%%/g' "$stock")
run_case stock "$stock_text\n" ""
appended stock || fail "stock: the four shares were not appended: $(cat "$scratch/stock.out")"
said stock "exit 0"
said stock "the four shares as testparm reads them:"
for name in "${shares[@]}"; do
    said stock "[$name]"
done
grep -qF "holds the four shares already; nothing appended" "$scratch/stock.second" ||
    fail "stock: a second run: $(cat "$scratch/stock.second")"
[ "$(wc -l <"$scratch/stock.folders")" = 4 ] || fail "stock: the folders made: $(cat "$scratch/stock.folders")"

own='[global]\n   map to guest = bad user\n[Entrada]\n   path = /srv/entrada\n   read only = yes\n   valid users = carol\n'
run_case own-entrada "$own" ""
unchanged own-entrada || fail "own-entrada: the administrator's own [Entrada] was changed"
said own-entrada "has [Entrada] already, but not the four sections whole: look at it by hand; nothing changed"
said own-entrada "exit 1"
[ ! -s "$scratch/own-entrada.folders" ] || fail "own-entrada: folders were made: $(cat "$scratch/own-entrada.folders")"

for sent in "config backend = registry:the server reads its shares from the registry" \
    "config file = /etc/samba/other.conf:the server reads that file"; do
    run_case elsewhere "[global]\n   ${sent%%:*}\n" ""
    unchanged elsewhere || fail "${sent%%:*}: the file was changed"
    said elsewhere "${sent#*:}"
    said elsewhere "exit 1"
done

# A copy that a killed run left unfinished, cut at a page's end as a kill
# leaves it, is finished, not refused.
torn=$(python3 -c 'import sys
before, k = b"[global]\n   map to guest = bad user\n", 150
pad = 4096 - (len(before) + k) % 4096
sys.stdout.write((before + b"#" + b"-" * (pad - 2) + b"\n" + open(sys.argv[1], "rb").read()[:k]).decode())' \
    "$shares_file")
run_case unfinished "$torn" ""
said unfinished "exit 0"
grep -qF "holds the four shares already" "$scratch/unfinished.second" ||
    fail "unfinished: the copy was not finished: $(cat "$scratch/unfinished.conf")"

# Folders that were there already and keep the guests out: said, and left.
run_case folders "$stock_text\n" \
    'mkdir -p /var/papyrodesk/Saida && touch /var/papyrodesk/Entrada && chmod 700 /var/papyrodesk/Saida'
appended folders || fail "folders: the four shares were not appended"
said folders "warning: /var/papyrodesk/Entrada is there and is not a folder"
said folders "warning: /var/papyrodesk/Saida (root:root:700) keeps the guest account nobody from reading and writing there"

[ "$failures" -eq 0 ] || exit 1
say "passed: the stock file, an administrator's own [Entrada], a server sent elsewhere, an unfinished copy, folders that keep guests out"
