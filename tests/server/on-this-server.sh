#!/bin/bash
# The role on the server itself, as the README shows it, where a newcomer
# would do it: on a fresh Debian minbase (tools/fresh-machine RELEASE
# server), from the tree, as root. An account from a vault file; a check run
# first that changes nothing; then the run, after which smbd (started here,
# on loopback in a network namespace of its own) lets a client that requires
# signing put, get and delete as the account in all four shares; a second run
# that changes nothing; and the shares taken off, which gives back Debian's
# stock /etc/samba/smb.conf byte for byte and takes the account off. Then a
# run of the installed program undone as its manual says, in its order, and
# the package removed: the stock file again. Before the shares go, each
# module's EXAMPLES played as their documentation shows them; after, every
# shell example of the two manuals (tests/docs/manual_blocks.py).
#
# Usage: tests/server/on-this-server.sh   (from the top of the tree)
# Exit status: 0 passed, 1 failed.
set -uo pipefail

script_name="on-this-server"
# shellcheck source=../report.sh
source "$(dirname "${BASH_SOURCE[0]}")/../report.sh"

readonly account=clerk account_password='Signed at the desk: 7 copies'
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT

# What a play changed on the one host: "changed=N failed=N".
recap() {
    sed -n 's/^localhost *: .*changed=\([0-9]*\).*failed=\([0-9]*\).*/changed=\1 failed=\2/p' "$1"
}

# The README's steps: the document service's group, then the accounts in a
# vault file.
groupadd --system papyrodesk || { say "cannot make the group papyrodesk"; exit 1; }
# As the README has it, but for the editor: apt-get asks nothing with -y.
if ! { apt-get update -q >/dev/null &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends ansible-core >/dev/null; }; then
    say "cannot install ansible-core"
    exit 1
fi
umask 077
printf '%s\n' 'the vault password of this test' >/root/.vault-pass
ansible-vault encrypt --vault-password-file /root/.vault-pass --output /root/accounts.yml - <<EOF2 >/dev/null ||
papyrodesk_shares_folder_group: papyrodesk
papyrodesk_shares_install_samba: true
papyrodesk_shares_accounts:
  - name: $account
    password: "$account_password"
EOF2
    { say "cannot make the vault file"; exit 1; }
umask 022
vault=(-e @/root/accounts.yml --vault-password-file /root/.vault-pass)

tools/on-this-server --check --diff "${vault[@]}" >"$scratch/check.log" 2>&1 ||
    { fail "the check run failed: $(tail -n 30 "$scratch/check.log")"; exit 1; }
[[ $(recap "$scratch/check.log") == "changed="[1-9]*" failed=0" ]] ||
    fail "the check run: $(recap "$scratch/check.log")"
[ ! -e /etc/samba/smb.conf ] || fail "the check run made /etc/samba/smb.conf"
! getent passwd "$account" >/dev/null || fail "the check run made the account"

tools/on-this-server "${vault[@]}" >"$scratch/run.log" 2>&1 ||
    { fail "the run failed: $(tail -n 30 "$scratch/run.log")"; exit 1; }
[[ $(recap "$scratch/run.log") == "changed="[1-9]*" failed=0" ]] || fail "the run: $(recap "$scratch/run.log")"
grep -qF "$account_password" "$scratch/check.log" "$scratch/run.log" && fail "a play printed the password"

# The test's own client, and the server on loopback in namespaces of its own.
tools/install-missing on-this-server smbclient iproute2 >/dev/null
for share in "${shares[@]}"; do
    printf 'what %s wrote in %s\n' "$account" "$share" >"$scratch/payload"
done
# Its own PID namespace too: smbd and every process it starts go with the
# inner shell.
# shellcheck disable=SC2016 # expanded by the inner shell
timeout 120 unshare --net --pid --mount --fork --mount-proc sh -c '
    scratch=$1 account=$2 password=$3; shift 3
    ip link set lo up || exit 1
    smbd --foreground --no-process-group --debug-stdout </dev/null >"$scratch/smbd.log" 2>&1 &
    i=0
    until smbclient --no-pass -L 127.0.0.1 >/dev/null 2>&1; do
        i=$((i + 1)); [ "$i" -lt 300 ] || { echo "smbd did not come up in 30 s"; exit 1; }
        sleep 0.1
    done
    for share in "$@"; do
        rm -f "$scratch/back"
        timeout 30 smbclient --client-protection=sign -U "$account%$password" "//127.0.0.1/$share" \
            -c "put $scratch/payload made.txt; get made.txt $scratch/back; del made.txt" >"$scratch/client.out" 2>&1 ||
            { echo "$account, signing, in $share: $(cat "$scratch/client.out")"; exit 1; }
        cmp -s "$scratch/payload" "$scratch/back" || { echo "what came back from $share differs"; exit 1; }
    done
' sh "$scratch" "$account" "$account_password" "${shares[@]}" >"$scratch/served.out" 2>&1 ||
    fail "the account with a client that requires signing: $(cat "$scratch/served.out")"

tools/on-this-server "${vault[@]}" >"$scratch/second.log" 2>&1 ||
    fail "the second run failed: $(tail -n 30 "$scratch/second.log")"
[[ $(recap "$scratch/second.log") == "changed=0 failed=0" ]] ||
    fail "the second run: $(recap "$scratch/second.log")"

# Each module's EXAMPLES as their documentation shows them, in its order,
# played here: the shares declared, then taken off; an account made, then
# taken off.
ANSIBLE_COLLECTIONS_PATH=$PWD/deploy/ansible/collections /usr/bin/python3 - "$scratch/examples.yml" <<'EOF2' ||
import json, subprocess, sys, yaml
tasks = []
for module in ("papyrodesk.shares.papyrodesk_shares", "papyrodesk.shares.accounts"):
    doc = json.loads(subprocess.run(["ansible-doc", "--json", module], capture_output=True, check=True).stdout)
    tasks += yaml.safe_load(doc[module]["examples"])
play = [{"name": "The modules' examples", "hosts": "localhost", "connection": "local", "gather_facts": False,
         "vars": {"ansible_python_interpreter": "/usr/bin/python3",
                  "vault_scanner_password": "Scanned at the desk: 9 pages"},
         "tasks": tasks}]
open(sys.argv[1], "w").write(yaml.safe_dump(play))
EOF2
    fail "cannot read the modules' examples"
ANSIBLE_COLLECTIONS_PATH=$PWD/deploy/ansible/collections ansible-playbook -c local -i localhost, \
    "$scratch/examples.yml" >"$scratch/examples.log" 2>&1 ||
    fail "the modules' examples do not play as shown: $(tail -n 30 "$scratch/examples.log")"
[ "$(grep -c '^TASK \[' "$scratch/examples.log")" = 4 ] || fail "not the four examples: $(grep '^TASK' "$scratch/examples.log")"
! getent passwd scanner >/dev/null || fail "the accounts example did not take scanner off"

tools/on-this-server "${vault[@]}" -e papyrodesk_shares_state=absent >"$scratch/absent.log" 2>&1 ||
    fail "taking the shares off failed: $(tail -n 30 "$scratch/absent.log")"
cmp -s /etc/samba/smb.conf /usr/share/samba/smb.conf ||
    fail "taking the shares off does not give back the stock /etc/samba/smb.conf: $(diff /usr/share/samba/smb.conf /etc/samba/smb.conf)"
! getent passwd "$account" >/dev/null || fail "the account is still a user after the shares were taken off"

# Every shell example of the two manuals, as each page writes it.
/usr/bin/python3 tests/docs/manual_blocks.py man/papyrodesk-shares.8 man/papyrodesk-shares-preview.1 \
    >"$scratch/manual.out" 2>&1 || fail "the manuals' examples: $(cat "$scratch/manual.out")"

# The package as the manual has an administrator undo it: a run of the
# installed program, the manual's undo of the sections alone, and only then
# the package removed, which takes the bytes the undo compares with.
papyrodesk-shares || fail "the installed program failed"
# As the manual's EXAMPLES write it.
conf=/etc/samba/smb.conf
if ! { tail -c 419 "$conf" |
    cmp - /usr/share/papyrodesk-shares/shares.conf &&
    [ $(( ($(stat -c %s "$conf") - 419) % 4096 )) -lt 3678 ] &&
    truncate -s -419 "$conf"; }; then
    fail "the manual's undo did not cut the sections"
fi
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q papyrodesk-shares >"$scratch/remove.log" 2>&1 ||
    fail "the package cannot be removed: $(tail -n 5 "$scratch/remove.log")"
cmp -s /etc/samba/smb.conf /usr/share/samba/smb.conf ||
    fail "after the manual's undo and the package's removal, /etc/samba/smb.conf is not the stock file"

if [ "$failures" -gt 0 ]; then
    say "$failures check(s) failed"
    exit 1
fi
say "passed: the role on the server itself, a signing client as $account in the four shares, a second run changing nothing, the stock file back"
