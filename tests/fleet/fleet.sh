#!/bin/bash
# The Ansible role against a small fleet of real Debian hosts, over SSH, as
# administrators run it: logged in as a user of its own, root through sudo.
# The hosts are those of hosts.sh beside this file.
#
# Usage: fleet.sh SOURCE_DIR [COLLECTIONS]  (COLLECTIONS: where the collection is
# installed, the directory that holds ansible_collections; built from the tree if not given)
#
# The hosts differ where it matters (Debian 12 unless said):
#   host1  Debian's stock smb.conf, samba installed and smbd running; /tmp
#          mounted noexec; the folders' mode an unquoted 0770 in a vars file;
#          an account for clients that require signing, its password from a
#          vault, in the group papyrodesk of the folders; at the end the
#          shares and the account are taken off
#   host2  Debian 13, a smb.conf whose last line has no line feed, and that
#          refuses guests (map to guest = Never): the role warns; root
#          through su; no CAP_SYS_ADMIN, and /tmp noexec; the folders' mode
#          an unquoted 0770 in a vars file; install_samba=false in the
#          inventory, which gives it as a string
#   host3  the four shares there already (papyrodesk-shares run by hand);
#          sudo asks for a password; later the shares are taken off, with an
#          administrator's own share after them and an unfinished copy
#   host4  config backend = registry: the role must refuse it
#   host5  Debian 13, no samba at all, the role's own policy-rc.d left by a
#          run cut off, and dpkg's lock held by another apt for a while; the
#          role installs samba there, which must not start
#   host6  one of the shares there already, in another letter case: refused;
#          and a package by name that no repository has: refused
#   host7  a copy of the shares that a killed run left unfinished, which the
#          server cannot load: the role finishes it; no CAP_SYS_ADMIN; a
#          symbolic folder mode
#   host8  Debian 13, the tool there and no shares yet, a byte that is not
#          UTF-8, a last line carried on: two plays at once append once; no
#          CAP_SYS_ADMIN; a symbolic folder mode; later the shares are taken off, and a share of the
#          same name that is the administrator's own is left
#   host9, host10 (Debian 13)
#          no policy-rc.d; every process of the role's session killed while dpkg configures
#          samba: the next run finishes it under the role's policy; later
#          dpkg's journal left unfolded, as a power cut leaves it
#   host11, host12 (Debian 13)
#          the tool by name from a signed repository whose lists on the host
#          are older than the package; one tag at a time; then an upgrade by
#          name, and an older .deb refused; a check run with those lists
#          (host11 with samba-common already)
# Bad variables are refused on host5 before anything changes. The play runs
# in check mode (nothing may change or be left, and its diff must be the
# bytes the real run writes), then for real, then again (the second run
# changes nothing); then a guest lists and writes to the shares on host1,
# whose smbd was never restarted. No service starts anywhere.
#
# FLEET_LOGS=DIR keeps what the plays and the hosts printed in DIR.
#
# Exit status: 0 passed, 1 failed, 77 skipped (never under CI=true).
set -uo pipefail

script_name=fleet
# shellcheck source=../report.sh
source "$(dirname "${BASH_SOURCE[0]}")/../report.sh"
# shellcheck source=hosts.sh
source "$(dirname "${BASH_SOURCE[0]}")/hosts.sh"

readonly hosts=(host1 host2 host3 host4 host5 host6 host7 host8 host9 host10 host11 host12)
declare -A release_of=([host2]=trixie [host5]=trixie [host8]=trixie [host10]=trixie [host12]=trixie)
declare -A caps_of=([host2]=capless [host7]=capless [host8]=capless)
conf=/etc/samba/smb.conf

case $# in 1 | 2) ;; *) say "usage: fleet.sh SOURCE_DIR [COLLECTIONS]"; exit 1 ;; esac
hosts_prepare "$@"
for host in "${hosts[@]}"; do
    become=nopassword
    [ "$host" = host3 ] && become=password
    [ "$host" = host2 ] && become=su
    start_host "$host" "${release_of[$host]:-bookworm}" "$become" "${caps_of[$host]:-}" || exit 1
done
for host in host1 host2; do
    in_host "$host" mount -t tmpfs -o noexec,nosuid,nodev host-tmp /tmp || { say "cannot mount /tmp noexec on $host"; exit 1; }
done

apt_in host1 samba
in_host host1 mkdir -p /run/samba
in_host host1 smbd -D || { say "cannot start smbd on host1"; exit 1; }
smb() { timeout 30 nsenter --target "${init_pid[host1]}" --net -- \
    smbclient --configfile=/dev/null --no-pass "$@" 2>&1; }
for ((tries = 0; tries < 100; tries++)); do
    smb -L 127.0.0.1 >/dev/null && break
    sleep 0.1
done
smbd_pid=$(in_host host1 cat /run/samba/smbd.pid)

apt_in host2 samba-common
in_host host2 sed -i 's/map to guest = bad user/map to guest = never/' "$conf"
# Debian's stock file ends in blank lines: every line feed at its end goes.
in_host host2 python3 -c 'import sys; p = sys.argv[1]; d = open(p, "rb").read().rstrip(b"\n"); open(p, "wb").write(d)' "$conf"
[ -n "$(in_host host2 tail -c 1 "$conf")" ] || { say "host2's configuration still ends in a line feed"; exit 1; }

apt_in host3 samba-common
in_host host3 cat "$conf" >"$scratch/host3.stock"
cp "$deb" "$scratch/hosts/host3/root/"
if ! in_host host3 dpkg -i "/root/$(basename "$deb")" >>"$scratch/host3.log" 2>&1 ||
    ! in_host host3 papyrodesk-shares; then
    say "cannot run papyrodesk-shares by hand on host3"
    exit 1
fi

apt_in host4 samba-common
in_host host4 sed -i 's/^\[global\]$/&\n   config backend = registry/' "$conf"

apt_in host7 samba-common samba-common-bin
cp "$deb" "$scratch/hosts/host7/root/"
# As a run killed half way through its write leaves it: cut at the end of a
# page of the file, where the kernel stops a killed write, 96 bytes into the
# copy (a comment line first puts the copy across that page's end).
# shellcheck disable=SC2016 # expanded on the host
pad_to_page='size=$(stat -c %s "$1"); pad=$(( (4000 - size % 4096 + 8192) % 4096 ));
    [ "$pad" -ge 2 ] || pad=$((pad + 4096));
    { printf "#"; head -c $((pad - 2)) /dev/zero | tr "\\0" -; echo; } >>"$1"'
if ! in_host host7 dpkg -i "/root/$(basename "$deb")" >>"$scratch/host7.log" 2>&1 ||
    ! in_host host7 sh -c "$pad_to_page" sh "$conf" || ! in_host host7 papyrodesk-shares ||
    ! in_host host7 truncate -s -323 "$conf" ||
    [ $(($(in_host host7 stat -c %s "$conf") % 4096)) -ne 0 ] ||
    in_host host7 testparm -s "$conf" >/dev/null 2>&1; then
    say "cannot leave an unfinished copy that the server refuses on host7"
    exit 1
fi

apt_in host6 samba-common
in_host host6 sh -c "printf '[entrada]\n   path = /srv/old\n' >>$conf"

# The tool there already, no shares yet, and a last line carried on: the
# check run's diff must be the very bytes of the run, two line feeds first.
apt_in host8 samba-common samba-common-bin
cp "$deb" "$scratch/hosts/host8/root/"
in_host host8 dpkg -i "/root/$(basename "$deb")" >>"$scratch/host8.log" 2>&1 || { say "cannot install the tool on host8"; exit 1; }
# A comment in Latin-1, as old files have: the diff must show its byte escaped.
in_host host8 sh -c "printf '# caf\351\n[scans]\n   path = /srv/scans\n   comment = scans \\\\\\\\\n' >>$conf"

# host5 has what a run of the role cut off in the middle of its install
# leaves: the role's own policy. Every other host keeps its own, which the
# role must never touch.
in_host host5 sh -c "printf '#!/bin/sh\n# Put here by the papyrodesk_shares role while it installs samba.\nexit 101\n' >/usr/sbin/policy-rc.d"

# host9 and host10 have no policy of their own: only the role's keeps
# samba's services from starting.
for host in host9 host10; do
    in_host "$host" rm -f /usr/sbin/policy-rc.d
done

# host1's cache holds a .deb of an older version, which the role takes away.
in_host host1 mkdir -p /var/cache/papyrodesk-shares
in_host host1 touch /var/cache/papyrodesk-shares/papyrodesk-shares_0.9.0_amd64.deb
mkdir -p "$scratch/host_vars"
# YAML reads an unquoted 0770 as the number 504.
for host in host1 host2; do
    printf 'papyrodesk_shares_folder_mode: 0770\n' >"$scratch/host_vars/$host.yml"
done
# host1's client account, its password from a vault as an administrator's is.
readonly account=clerk account_password='Vaulted: 7 signed&sealed'
in_host host1 groupadd papyrodesk || { say "cannot add the group papyrodesk to host1"; exit 1; }
printf 'fleet-test vault\n' >"$scratch/vault-password"
export ANSIBLE_VAULT_PASSWORD_FILE=$scratch/vault-password
{
    printf 'papyrodesk_shares_folder_group: papyrodesk\npapyrodesk_shares_accounts:\n  - name: %s\n' "$account"
    ansible-vault encrypt_string --name password "$account_password" 2>/dev/null | sed 's/^/    /'
} >>"$scratch/host_vars/host1.yml" || { say "cannot put host1's account in a vault"; exit 1; }
grep -qF "\$ANSIBLE_VAULT" "$scratch/host_vars/host1.yml" || { say "host1's account is not in a vault"; exit 1; }

# The tool in a signed repository made with reprepro, as a fleet's own
# packages are: host11 and host12 know it, but their lists were read before
# the package went in.
export GNUPGHOME=$scratch/gnupg
install -d -m 700 "$GNUPGHOME"
if ! gpg --batch --quiet --passphrase '' --quick-gen-key 'fleet-test repository' ed25519 sign never 2>>"$scratch/repo.log" ||
    ! gpg --batch --export >"$scratch/repo-key.gpg" 2>>"$scratch/repo.log"; then
    say "cannot make the repository's key"
    exit 1
fi
fingerprint=$(gpg --batch --with-colons --list-keys | awk -F: '$1 == "fpr" {print $10; exit}')
mkdir -p "$scratch/tool-repo/conf"
for release in "${releases[@]}"; do
    printf 'Codename: %s\nArchitectures: amd64\nComponents: main\nSignWith: %s\n\n' "$release" "$fingerprint"
done >"$scratch/tool-repo/conf/distributions"
repo_to_hosts() {
    local host
    for host in host11 host12; do
        rm -rf "$scratch/hosts/$host/srv/tool-repo" && cp -a "$scratch/tool-repo" "$scratch/hosts/$host/srv/tool-repo" || return 1
    done
}
if ! reprepro -b "$scratch/tool-repo" export >>"$scratch/repo.log" 2>&1 || ! repo_to_hosts; then
    say "cannot make the repository"
    exit 1
fi
for host in host11 host12; do
    release=${release_of[$host]:-bookworm}
    install -m 644 "$scratch/repo-key.gpg" "$scratch/hosts/$host/usr/share/keyrings/papyrodesk-tool.gpg"
    echo "deb [signed-by=/usr/share/keyrings/papyrodesk-tool.gpg] file:/srv/tool-repo $release main" \
        >"$scratch/hosts/$host/etc/apt/sources.list.d/papyrodesk-tool.list"
    in_host "$host" apt-get update -q >>"$scratch/$host.log" 2>&1 || { say "cannot read the repository on $host"; exit 1; }
done
for release in "${releases[@]}"; do
    reprepro -b "$scratch/tool-repo" includedeb "$release" "$deb" >>"$scratch/repo.log" 2>&1 || { say "cannot put the package in the repository"; exit 1; }
done
repo_to_hosts || exit 1
in_host host11 apt-cache show papyrodesk-shares >/dev/null 2>&1 && { say "host11's lists already have the package"; exit 1; }

# host11 has samba-common already: its check run before the tool is there
# can show the sections only as the file's end, and says so.
apt_in host11 samba-common

# What a check run must not change or leave: packages, folders, the
# configuration, the policy, and the places a lock or a copy could be left.
host_state() {
    in_host "$1" sh -c "dpkg-query -W; find /var/papyrodesk 2>/dev/null; sha256sum $conf /usr/sbin/policy-rc.d 2>/dev/null;
        ls -A /run/lock /tmp /var/tmp /dev/shm /var/cache/papyrodesk-shares 2>/dev/null"
}

# host11's and host12's work root is a link to a folder elsewhere, as an administrator
# moves the documents to a larger disk.
for host in host11 host12; do
    in_host "$host" sh -c 'mkdir -p /srv/papyrodesk && ln -s /srv/papyrodesk /var/papyrodesk'
done

write_inventory "${hosts[@]}"
sed -i -e "s/^host3\$/host3 ansible_become_password=$become_password/" \
    -e "s/^host2\$/host2 ansible_become_method=su ansible_become_password=$become_password papyrodesk_shares_install_samba=false/" \
    -e "s/^host5\$/host5 papyrodesk_shares_install_samba=true/" \
    -e "s/^host\(9\|10\)\$/& papyrodesk_shares_install_samba=true/" \
    -e "s/^host\(11\|12\)\$/& papyrodesk_shares_deb=''/" \
    -e "s/^host\(7\|8\)\$/& papyrodesk_shares_folder_mode=u=rwx,g=rwxs,o=/" "$scratch/inventory.ini"




sections_in() {
    local host=$1 share
    for share in "${shares[@]}"; do
        printf '%s ' "$(in_host "$host" grep -cxF "[$share]" "$conf")"
    done
}

# The diff a play showed for the append on one host, as the file it shows.
check_diff() {
    python3 - "$scratch/$1.json" "$2" "$append" <<'EOF'
import json, sys
tasks = json.load(open(sys.argv[1]))["tasks"]
names = sys.argv[3].split("|")
for task in tasks:
    if task["host"] == sys.argv[2] and any(task["task"].endswith(n) for n in names) and task["diff"]:
        diff = task["diff"][0] if isinstance(task["diff"], list) else task["diff"]
        sys.stdout.write(diff["after"])
        break
EOF
}

# The file on a host, as a diff shows it (bytes that are not UTF-8 escaped).
shown_conf() {
    in_host "$1" cat "$conf" | python3 -c 'import sys; sys.stdout.write(sys.stdin.buffer.read().decode("utf-8", "backslashreplace"))'
}

look_task="Look at the host, and declare the shares where nothing is to be installed first"
# The look refuses bad variables too, before anything else.
vars_task=$look_task
append="Run papyrodesk-shares unless the four shares are there|$look_task"
read_task=$append
# Where something is to be installed, the look also keeps services from
# starting, finishes what an interrupted dpkg left, and in check mode without
# python3-apt asks apt-get.
prepare_task=$look_task
killer_of() {
    # Kills every process of the host but its first once dpkg runs samba's
    # postinst: what a lost power supply or the OOM killer does to a session.
    # shellcheck disable=SC2016 # expanded on the host
    in_host "$1" sh -c 'for i in $(seq 12000); do
        if grep -qs "samba[.]postinst" /proc/[0-9]*/cmdline; then kill -KILL -1; echo killed; exit 0; fi
        sleep 0.01; done; exit 1'
}
smbd_on() { in_host "$1" sh -c 'cat /proc/[0-9]*/comm 2>/dev/null' | grep -qxE 'smbd|nmbd'; }
version_on() {
    # shellcheck disable=SC2016 # dpkg-query's own field name
    in_host "$1" dpkg-query -W -f='${Version}' papyrodesk-shares 2>/dev/null
}

# --- one tag at a time, on hosts that install the tool by name ---------------

# A check run where the lists are older than the package: a real run
# refreshes them, so the check run must not fail, and changes nothing.
declare -A state_before=()
for host in host11 host12; do
    state_before[$host]=$(host_state "$host")
done
play by-name-check --limit host11,host12 --check --diff
for host in host11 host12; do
    [[ $(recap by-name-check "$host") == *" failures=0 unreachable=0" ]] ||
        fail "the check run with stale lists failed on $host: $(recap by-name-check "$host")"
    [ "$(host_state "$host")" = "${state_before[$host]}" ] || fail "the check run with stale lists changed $host"
    in_host "$host" apt-cache show papyrodesk-shares >/dev/null 2>&1 && fail "the check run refreshed $host's lists"
done
grep -qF 'the package lists have no papyrodesk-shares' "$scratch/by-name-check.log" ||
    fail "the check run did not say that the lists lack the package"
grep -qF "the diff shows the sections as the file's end, not the exact" "$scratch/by-name-check.log" ||
    fail "the check run on host11 did not say that its diff is not the exact bytes"

# A package by name that the repositories lack, even with fresh lists.
play by-name-missing --limit host6 -e papyrodesk_shares_deb= -e papyrodesk_shares_package=nosuchpackage
[[ $(task_result by-name-missing host6 "Refuse a package by name that the repositories do not have") == "failed: papyrodesk_shares_deb is empty and the hosts' repositories have no package nosuchpackage, with their package lists just refreshed"* ]] ||
    fail "a package missing from the repositories was not refused on host6: $(task_result by-name-missing host6 "Refuse a package by name that the repositories do not have")"

play tags-shares --limit host11,host12 --tags papyrodesk_shares_shares
declare -A first_needs=([host11]="samba-common-bin, papyrodesk-shares" [host12]="samba-common, samba-common-bin, papyrodesk-shares")
for host in host11 host12; do
    [[ $(task_result tags-shares "$host" "$look_task") == "failed: the host needs ${first_needs[$host]} first: the tag papyrodesk_shares_install (or a run without --tags) installs it"* ]] ||
        fail "--tags papyrodesk_shares_shares on $host: $(task_result tags-shares "$host" "$look_task")"
    in_host "$host" test -e /var/papyrodesk/Entrada && fail "--tags papyrodesk_shares_shares made folders on $host"
done
play tags-misspelled --limit host11,host12 --tags papyrodesk_shares_install -e papyrodesk_shares_folder_groupe=root
play tags-group --limit host11,host12 --tags papyrodesk_shares_install -e papyrodesk_shares_folder_group=nosuchgroup
for host in host11 host12; do
    [[ $(task_result tags-misspelled "$host" "$vars_task") == "failed: unknown variable papyrodesk_shares_folder_groupe"* ]] ||
        fail "--tags papyrodesk_shares_install took a misspelled variable on $host: $(task_result tags-misspelled "$host" "$vars_task")"
    [[ $(task_result tags-group "$host" "$look_task") == "failed: papyrodesk_shares_folder_group: no group nosuchgroup"* ]] ||
        fail "--tags papyrodesk_shares_install took a missing group on $host: $(task_result tags-group "$host" "$look_task")"
    [ -z "$(version_on "$host")" ] || fail "a refused play installed the tool on $host"
done
play tags-install --limit host11,host12 --tags papyrodesk_shares_install
for host in host11 host12; do
    [[ $(recap tags-install "$host") == *" failures=0 unreachable=0" ]] ||
        fail "--tags papyrodesk_shares_install failed on $host: $(recap tags-install "$host")"
    [ "$(version_on "$host")" = "$(dpkg-deb -f "$deb" Version)" ] ||
        fail "the tool was not installed by name from the signed repository on $host"
    [ "$(sections_in "$host")" = "0 0 0 0 " ] || fail "--tags papyrodesk_shares_install appended on $host"
done

# --- every process of a session killed while dpkg configures samba ----------

declare -A killer=()
for host in host9 host10; do
    killer_of "$host" >"$scratch/$host.kill" 2>&1 &
    killer[$host]=$!
done
play killed --limit host9,host10
for host in host9 host10; do
    wait "${killer[$host]}"
    grep -qx killed "$scratch/$host.kill" || fail "the session on $host was not killed while samba was configured"
    [ -n "$(in_host "$host" dpkg --audit)" ] || fail "dpkg on $host was not left interrupted"
    in_host "$host" test -e /usr/sbin/policy-rc.d || fail "the role's policy was not left on $host"
done

# host2 has no python3-apt, which ansible.builtin.apt needs in check mode; a
# real run installs it by itself.
in_host host2 dpkg --purge python3-apt >/dev/null 2>&1 || fail "cannot take python3-apt off host2"

for host in "${hosts[@]}"; do
    state_before[$host]=$(host_state "$host")
done

# --- bad variables: refused before anything changes -------------------------

bad_play() {
    local name=$1 task=$2 want=$3
    shift 3
    play "$name" --limit host5 "$@"
    [[ $(task_result "$name" host5 "$task") == "failed: $want"* ]] ||
        fail "$name: not refused as it should be: $(task_result "$name" host5 "$task")"
    [ "$(host_state host5)" = "${state_before[host5]}" ] || fail "$name changed host5"
}
bad_play misspelled "$vars_task" "unknown variable papyrodesk_shares_folder_groupe" -e papyrodesk_shares_folder_groupe=root
bad_play no-deb "$vars_task" "papyrodesk_shares_deb: no such file on the controller" -e "papyrodesk_shares_deb=$scratch/none.deb"
bad_play bad-mode "$vars_task" "papyrodesk_shares_folder_mode: 0999 is not a mode" -e papyrodesk_shares_folder_mode=0999
bad_play no-group "$look_task" "papyrodesk_shares_folder_group: no group nosuchgroup" -e papyrodesk_shares_folder_group=nosuchgroup
# An integer written without its leading 0, as YAML reads 770: the mode 01402.
bad_play decimal-mode "$vars_task" "papyrodesk_shares_folder_mode: 770 is the number 770, the mode 01402" \
    -e '{"papyrodesk_shares_folder_mode": 770}'
bad_play setuid-mode "$vars_task" "papyrodesk_shares_folder_mode: 4770, which leaves" -e papyrodesk_shares_folder_mode=4770
bad_play not-a-bool "$vars_task" "papyrodesk_shares_install_samba: give true or false" -e papyrodesk_shares_install_samba=maybe
bad_play accounts-in-root "$vars_task" "papyrodesk_shares_accounts: the accounts join the group of the folders" \
    -e '{"papyrodesk_shares_accounts": [{"name": "clerk", "password": "xxxxx"}]}'
# Accounts the server or its clients cannot take: refused before anything is
# installed, on the controller or in the look.
bad_play short-password "$vars_task" "papyrodesk_shares_accounts: the password of clerk is shorter than 5" \
    -e '{"papyrodesk_shares_accounts": [{"name": "clerk", "password": "e"}], "papyrodesk_shares_folder_group": "daemon"}'
bad_play number-password "$vars_task" "papyrodesk_shares_accounts: the password of clerk is not text" \
    -e '{"papyrodesk_shares_accounts": [{"name": "clerk", "password": 83}], "papyrodesk_shares_folder_group": "daemon"}'
bad_play account-not-ours "$look_task" "papyrodesk_shares_accounts: the host has a user root already that this role did not make" \
    -e '{"papyrodesk_shares_accounts": [{"name": "root", "password": "secret1"}], "papyrodesk_shares_folder_group": "daemon"}'
bad_play accounts-without-samba "$look_task" "papyrodesk_shares_accounts are the server's: samba is not installed" -e papyrodesk_shares_install_samba=false \
    -e '{"papyrodesk_shares_accounts": [{"name": "clerk", "password": "secret1"}], "papyrodesk_shares_folder_group": "daemon"}'
# A play that does not become root fails at once, saying so, not after retries.
bad_play no-become "$look_task" "the role must run as root" -e ansible_become=false
play no-become-12 --limit host7 -e ansible_become=false
[[ $(task_result no-become-12 host7 "$look_task") == "failed: the role must run as root"* ]] ||
    fail "a play without become on host7: $(task_result no-become-12 host7 "$look_task")"
[ "$(host_state host7)" = "${state_before[host7]}" ] || fail "a play without become changed host7"

# --- check mode: nothing changes, nothing is left ----------------------------

play check --check --diff
for host in "${hosts[@]}"; do
    [ "$(host_state "$host")" = "${state_before[$host]}" ] || fail "the check run changed or left something on $host"
done
for host in host1 host2 host3 host5 host7 host8 host9 host10 host11 host12; do
    [[ $(recap check "$host") == *" failures=0 unreachable=0" ]] ||
        fail "the check run failed on $host: $(recap check "$host")"
done
for host in host1 host2 host5 host7 host8 host11 host12; do
    check_diff check "$host" >"$scratch/$host.check"
    [ -s "$scratch/$host.check" ] || fail "the check run showed no diff for $host"
done
[[ $(task_result check host2 "$prepare_task") == changed ]] ||
    fail "the check run did not ask apt-get on host2: $(task_result check host2 "$prepare_task")"

# --- two plays at once append once ---------------------------------------------

play two-a --limit host8 &
two_a=$!
sleep 1
play two-b --limit host8
wait "$two_a"
[ "$(sections_in host8)" = "1 1 1 1 " ] || fail "two plays at once left host8 with the sections $(sections_in host8)times"
changed_by=$(for name in two-a two-b; do task_result "$name" host8 "$append"; done | sort | tr '\n' ' ')
[ "$changed_by" = "changed ok " ] || fail "two plays at once on host8: the append was $changed_by"

# --- the first run: the right hosts change, the refused ones do not ---------

conf4_before=$(in_host host4 sha256sum "$conf")
# Another apt holds dpkg's lock on host5 for a while, as unattended upgrades
# do; the role's own policy, left there, must stay all that time.
in_host host5 python3 -c 'import fcntl, os, sys, time
f = open("/var/lib/dpkg/lock-frontend", "w"); fcntl.lockf(f, fcntl.LOCK_EX); time.sleep(15)
sys.exit(0 if os.path.exists("/usr/sbin/policy-rc.d") else 1)' &
holder=$!
sleep 1
play first --diff
wait "$holder" || fail "the role took its policy away on host5 while another apt held dpkg's lock"
for host in host1 host2 host5 host7 host9 host10 host11 host12; do
    [[ $(recap first "$host") == *" failures=0 unreachable=0" ]] || fail "the play failed on $host: $(recap first "$host")"
    [ "$(task_result first "$host" "$append")" = changed ] || fail "the play did not append on $host"
done
# What check mode counted as changes is what the run changed.
for host in host2 host7 host11 host12; do
    [ "$(recap check "$host" | cut -d' ' -f1)" = "$(recap first "$host" | cut -d' ' -f1)" ] ||
        fail "the check run on $host counted $(recap check "$host" | cut -d' ' -f1), the run $(recap first "$host" | cut -d' ' -f1)"
done
for host in host3 host8; do
    [[ $(recap first "$host") == *" failures=0 unreachable=0" ]] || fail "the play failed on $host: $(recap first "$host")"
    # Folders it made may change the host; the file, never.
    [ -z "$(check_diff first "$host")" ] || fail "the play appended again on $host"
done
refusal=$(task_result first host4 "$read_task")
[[ $refusal == "failed: config backend = registry"* ]] || fail "host4 was not refused for its registry: $refusal"
[ "$(in_host host4 sha256sum "$conf")" = "$conf4_before" ] || fail "the play changed host4's smb.conf"
grep -qF 'map to guest = Never in [global] refuses guests' "$scratch/first.log" ||
    fail "the play did not warn that host2 refuses guests"
refusal=$(task_result first host6 "$read_task")
[[ $refusal == "failed: some of the four shares are there already (Entrada), not all"* ]] ||
    fail "host6 was not refused for its one share: $refusal"
[ "$(sections_in host6)" = "0 0 0 0 " ] || fail "the play appended on host6"
in_host host7 testparm -s "$conf" >/dev/null 2>&1 || fail "the server cannot load host7's configuration"
declare -A mode_of=([host1]=770 [host2]=770)
for host in host11 host12; do
    in_host "$host" test -L /var/papyrodesk -a -d /srv/papyrodesk/Entrada ||
        fail "$host's work root is no longer the link it was, or its folders are not behind it"
done
for host in host1 host2 host3 host5 host7 host8 host9 host10 host11 host12; do
    [ "$(sections_in "$host")" = "1 1 1 1 " ] || fail "$host holds the sections $(sections_in "$host")times"
    owner=$(in_host "$host" stat -L -c '%U %a' /var/papyrodesk /var/papyrodesk/Entrada | tr '\n' ' ')
    [ "$owner" = "root 755 nobody ${mode_of[$host]:-2770} " ] || fail "$host's folders are $owner"
done
# samba only where asked for, and then not started: without the role's policy
# its package would start smbd on host5, which has no init system to stop it.
# shellcheck disable=SC2016 # dpkg-query's own field name
in_host host2 dpkg-query -W -f='${Status}' samba 2>/dev/null | grep -q 'ok installed' &&
    fail "the play installed samba on host2, whose inventory says papyrodesk_shares_install_samba=false"
for host in host5 host9 host10; do
    # shellcheck disable=SC2016 # dpkg-query's own field name
    in_host "$host" dpkg-query -W -f='${Status}' samba 2>/dev/null | grep -q 'ok installed' ||
        fail "the play did not install samba on $host, which asked for it"
    [ -z "$(in_host "$host" dpkg --audit)" ] || fail "dpkg on $host still has work left: $(in_host "$host" dpkg --audit)"
done
for host in host2 host3 host4 host5 host6 host7 host8 host9 host10 host11 host12; do
    smbd_on "$host" && fail "a samba service started on $host"
done
[ "$(in_host host1 ls /var/cache/papyrodesk-shares)" = "$(basename "$deb")" ] ||
    fail "host1's cache holds $(in_host host1 ls /var/cache/papyrodesk-shares | tr '\n' ' '), not only the package in use"

# What the check run showed is what the run wrote: byte for byte where the
# file was there, and the file's end on a first deployment, where the file
# comes with samba-common.
for host in host1 host2 host7 host8 host11 host12; do
    shown_conf "$host" | cmp -s - "$scratch/$host.check" ||
        fail "the check run's diff for $host is not what the run wrote"
done
[[ $(shown_conf host5) == *"$(cat "$scratch/host5.check")" ]] ||
    fail "the check run's diff for host5 does not end as the file does"

# The role's own policy, left by a run cut off, is gone; no other is touched.
for host in host5 host9 host10; do
    in_host "$host" test -e /usr/sbin/policy-rc.d && fail "the policy the role had left on $host is still there"
done
for host in host2 host3 host7; do
    in_host "$host" test -e /usr/sbin/policy-rc.d || fail "the role took away $host's own policy"
done

# --- a guest on the live server, which was never restarted ------------------

listing=$(smb --grepable -L 127.0.0.1)
for share in "${shares[@]}"; do
    grep -qxF "Disk|$share|" <<<"$listing" || fail "host1 does not list $share to a guest: $listing"
done
head -c 4096 /dev/urandom >"$scratch/payload"
smb //127.0.0.1/Entrada -c "put $scratch/payload probe.bin; get probe.bin $scratch/back; del probe.bin" \
    >"$scratch/guest.out" || fail "a guest cannot write to Entrada on host1: $(cat "$scratch/guest.out")"
cmp -s "$scratch/payload" "$scratch/back" || fail "what a guest put in Entrada came back different"
[ "$(in_host host1 cat /run/samba/smbd.pid)" = "$smbd_pid" ] || fail "smbd on host1 was restarted"

# --- a client that requires signing, with the account the role made ---------

in_host host1 id -nG "$account" | grep -qw papyrodesk || fail "host1's $account is not in the folders' group"
for share in "${shares[@]}"; do
    smb --client-protection=sign -U "$account%$account_password" "//127.0.0.1/$share" \
        -c "put $scratch/payload probe.bin; get probe.bin $scratch/back; del probe.bin" >"$scratch/signed.out" ||
        fail "$account, signing, cannot put, get and delete in $share on host1: $(cat "$scratch/signed.out")"
    cmp -s "$scratch/payload" "$scratch/back" || fail "what $account put in $share came back different"
    rm -f "$scratch/back"
    smb --client-protection=sign "//127.0.0.1/$share" -c ls >/dev/null &&
        fail "a guest that requires signing reached $share on host1"
done

# --- accounts: one more without pipelining, said when unlisted, taken off alone

# Without pipelining Ansible copies each module to the host as a file: a
# watcher on host1 keeps a copy of each it sees while the play runs, and when
# it saw it, for the password and its NT hash to be looked for.
readonly second=scanner second_password='Another: 8 signed&sealed'
# shellcheck disable=SC2016 # expanded by the host's shell
in_host host1 sh -c 'mkdir -p /var/tmp/watch; for i in $(seq 3000); do
    for f in /home/admin/.ansible/tmp/*/AnsiballZ_*.py /root/.ansible/tmp/*/AnsiballZ_*.py; do
        [ -f "$f" ] && cp "$f" "/var/tmp/watch/$(basename "$(dirname "$f")").$(basename "$f")" 2>/dev/null &&
            echo "$(date +%s.%N) $f" >>/var/tmp/watch/seen
    done; sleep 0.02; done' &
watcher=$!
# With every task's arguments in its banner, and -vvv: no password, hash or
# length in what the play prints either.
ANSIBLE_PIPELINING=false ANSIBLE_DISPLAY_ARGS_TO_STDOUT=true play no-pipelining -vvv --limit host1 \
    -e "{\"papyrodesk_shares_accounts\": [{\"name\": \"$account\",
    \"password\": \"$account_password\"}, {\"name\": \"$second\", \"password\": \"$second_password\"}]}"
kill "$watcher" 2>/dev/null
wait "$watcher" 2>/dev/null
[[ $(recap no-pipelining host1) == "changed=1 failures=0 "* ]] || fail "a second account on host1: $(recap no-pipelining host1)"
smb --client-protection=sign -U "$second%$second_password" "//127.0.0.1/${shares[0]}" -c ls >/dev/null ||
    fail "$second, made without pipelining, cannot log in on host1"
said=$(PYTHONPATH=$scratch/play/collections python3 - "$scratch/hosts/host1/var/tmp/watch" \
    "$account_password" "$second_password" <<'EOF'
import base64, io, os, re, sys, zipfile
from ansible_collections.papyrodesk.shares.plugins.plugin_utils.accounts import nt_hash
watch, passwords = sys.argv[1], sys.argv[2:]
secrets = {"password": [p.encode() for p in passwords], "NT hash": [nt_hash(p).encode() for p in passwords]}
held = {kind: 0 for kind in secrets}
copies = [name for name in os.listdir(watch) if name != "seen"]
for name in copies:
    text = open(os.path.join(watch, name), "rb").read()
    data = [text]
    for blob in re.findall(rb'ZIPDATA = """(.*?)"""', text, re.S):
        with zipfile.ZipFile(io.BytesIO(base64.b64decode(blob))) as zipped:
            data += [zipped.read(member) for member in zipped.namelist()]
    for kind, values in secrets.items():
        held[kind] += any(value in chunk for value in values for chunk in data)
times = {}
for line in open(os.path.join(watch, "seen")):
    when, path = line.split(" ", 1)
    times.setdefault(path, []).append(float(when))
longest = max((max(t) - min(t) for t in times.values()), default=0)
print("%d %d %d %.2f" % (len(copies), held["password"], held["NT hash"], longest))
EOF
) || fail "cannot look at what host1 held without pipelining: $said"
read -r copies with_password with_hash longest <<<"$said"
said=$(PYTHONPATH=$scratch/play/collections python3 - "$scratch/no-pipelining.log" \
    "$account_password" "$second_password" <<'EOF'
import sys
from ansible_collections.papyrodesk.shares.plugins.plugin_utils.accounts import nt_hash
log = open(sys.argv[1], encoding="utf-8", errors="replace").read()
for password in sys.argv[2:]:
    for kind, value in [("a password", password), ("an NT hash", nt_hash(password)),
                        ("an NT hash", nt_hash(password).lower()), ("a length", '"length": %d' % len(password))]:
        if value in log:
            print("%s is in the output of a play with every task's arguments shown, at -vvv" % kind)
EOF
)
[ -z "$said" ] || fail "$said"
grep -q "TASK \[papyrodesk.shares.papyrodesk_shares : Look at the host" "$scratch/no-pipelining.log" ||
    fail "the play with its tasks' arguments shown has no look task"
[ "${copies:-0}" -gt 0 ] || fail "the watcher saw no module copied to host1 without pipelining"
[ "${with_password:-1}" -eq 0 ] || fail "without pipelining, $with_password module files on host1 held a password"
say "without pipelining: $copies module files on host1, the password in none, an NT hash in $with_hash, each there for at most $longest s (looked at every 20 ms)"
rm -rf "$scratch/hosts/host1/var/tmp/watch"

# The second account is no longer listed: said, and left as it is.
play unlisted --limit host1
[[ $(recap unlisted host1) == "changed=0 failures=0 "* ]] || fail "a run with an account no longer listed: $(recap unlisted host1)"
grep -qF "the account $second, which this role made, is in neither" "$scratch/unlisted.log" ||
    fail "an account the role made and no longer lists is not said"
# Taken off by name alone: the shares and the other account stay.
play account-off --limit host1 -e "{\"papyrodesk_shares_accounts_absent\": [\"$second\"]}"
[[ $(recap account-off host1) == "changed=1 failures=0 "* ]] || fail "taking $second off host1: $(recap account-off host1)"
in_host host1 getent passwd "$second" >/dev/null && fail "$second is still a user of host1"
smb --client-protection=sign -U "$account%$account_password" "//127.0.0.1/${shares[0]}" -c ls >/dev/null ||
    fail "$account no longer logs in on host1 after $second was taken off"

# Two plays at once that list a new account make it once: each waits for the
# role's lock, and the one that comes second finds the account made. Which
# of them makes its file of settings and which the account is theirs to race
# for: both succeed, and at least one says it changed the host.
readonly third=clerk3 third_password='Both at once: 3 signed&sealed'
both="{\"papyrodesk_shares_accounts\": [{\"name\": \"$account\", \"password\": \"$account_password\"},
    {\"name\": \"$third\", \"password\": \"$third_password\"}]}"
play accounts-a --limit host1 -e "$both" &
accounts_a=$!
play accounts-b --limit host1 -e "$both"
wait "$accounts_a"
changed_by=$(for name in accounts-a accounts-b; do recap "$name" host1 | cut -d' ' -f1-2; done | sort | tr '\n' ' ')
[[ $changed_by == "changed="[01]" failures=0 changed=1 failures=0 " ]] ||
    fail "two plays at once that list a new account on host1: $changed_by"
[ "$(in_host host1 getent passwd | grep -c "^$third:")" = 1 ] || fail "two plays at once did not make $third once on host1"
smb --client-protection=sign -U "$third%$third_password" "//127.0.0.1/${shares[0]}" -c ls >/dev/null ||
    fail "$third, made by two plays at once, cannot log in on host1"
play third-off --limit host1 -e "{\"papyrodesk_shares_accounts_absent\": [\"$third\"]}"
[[ $(recap third-off host1) == "changed=1 failures=0 "* ]] || fail "taking $third off host1: $(recap third-off host1)"

# --- the second run changes nothing -------------------------------------------

play second
for host in "${hosts[@]}"; do
    [[ $(recap second "$host") == "changed=0 "* ]] || fail "the second run changed $host: $(recap second "$host")"
done
for host in host11 host12; do
    in_host "$host" test -L /var/papyrodesk -a -d /srv/papyrodesk/Entrada ||
        fail "$host's work root is no longer the link it was, or its folders are not behind it"
done
for host in host1 host2 host3 host5 host7 host8 host9 host10 host11 host12; do
    [ "$(sections_in "$host")" = "1 1 1 1 " ] || fail "$host holds the sections $(sections_in "$host")times after the second run"
done

# --- dpkg stopped with its journal not yet folded in --------------------------

# What a power cut just after dpkg changed a package's state leaves, and
# what makes apt refuse to work ("dpkg was interrupted").
for host in host9 host10; do
    in_host "$host" sh -c 'dpkg-query -s base-files >/var/lib/dpkg/updates/0000' || exit 1
    in_host "$host" apt-get check >/dev/null 2>&1 && fail "apt on $host does not see dpkg as interrupted"
done
play journal --limit host9,host10
for host in host9 host10; do
    [ "$(task_result journal "$host" "$prepare_task")" = changed ] ||
        fail "the role did not finish dpkg's journal on $host: $(task_result journal "$host" "$prepare_task")"
    in_host "$host" apt-get check >/dev/null 2>&1 || fail "apt on $host still sees dpkg as interrupted"
    in_host "$host" test -e /usr/sbin/policy-rc.d && fail "the role left its policy on $host"
    smbd_on "$host" && fail "a samba service started on $host"
done

# --- an upgrade by name, and an older .deb refused before it is copied -------

newer=$(dpkg-deb -f "$deb" Version)+fleet1
if ! dpkg-deb -R "$deb" "$scratch/newer" || ! sed -i "s/^Version: .*/Version: $newer/" "$scratch/newer/DEBIAN/control" ||
    ! dpkg-deb -b "$scratch/newer" "$scratch/papyrodesk-shares_${newer}_amd64.deb" >/dev/null; then
    say "cannot make a newer package"
    exit 1
fi
for release in "${releases[@]}"; do
    reprepro -b "$scratch/tool-repo" includedeb "$release" "$scratch/papyrodesk-shares_${newer}_amd64.deb" >>"$scratch/repo.log" 2>&1 ||
        { say "cannot put the newer package in the repository"; exit 1; }
done
repo_to_hosts || exit 1
play upgrade --limit host11,host12 -e papyrodesk_shares_upgrade=true
for host in host11 host12; do
    [ "$(version_on "$host")" = "$newer" ] || fail "$host was not upgraded by name: it has $(version_on "$host")"
    [ "$(sections_in "$host")" = "1 1 1 1 " ] || fail "the upgrade left $host with the sections $(sections_in "$host")times"
done
play older --limit host11,host12 -e "papyrodesk_shares_deb=$deb"
for host in host11 host12; do
    [[ $(task_result older "$host" "$look_task") == "failed: the host has papyrodesk-shares $newer, newer than the .deb's $(dpkg-deb -f "$deb" Version)"* ]] ||
        fail "an older .deb was not refused on $host: $(task_result older "$host" "$look_task")"
    [ -z "$(in_host "$host" ls -A /var/cache/papyrodesk-shares 2>/dev/null)" ] || fail "the older .deb was copied to $host"
done

# --- the shares taken off -----------------------------------------------------

# host3: an administrator's own share after the four sections, then a copy
# that a killed run left unfinished at a page's end. host8: a share of the
# same name as one of the four, the administrator's own.
own='[own]\n   path = /srv/own\n   comment = kept\n'
in_host host3 sh -c "printf '$own' >>$conf" && in_host host3 sh -c "$pad_to_page" sh "$conf" || exit 1
in_host host3 cat "$conf" >"$scratch/host3.kept"
if ! in_host host3 papyrodesk-shares || ! in_host host3 truncate -s -323 "$conf"; then
    say "cannot leave an unfinished copy on host3"
    exit 1
fi
# host3's and host8's files single files bound at the path, as containers
# mount them: no new file can be renamed over them.
for host in host3 host8; do
    in_host "$host" sh -c "mkdir -p /srv/bind && cp -p $conf /srv/bind/smb.conf && mount --bind /srv/bind/smb.conf $conf" ||
        fail "cannot bind a file at $host's $conf"
done
in_host host8 sh -c "printf '[erro]\n   path = /srv/erro\n' >>$conf"
in_host host8 cat "$conf" >"$scratch/host8.before-removal"
for host in host3 host8; do
    in_host "$host" touch /var/papyrodesk/Entrada/document.pdf
    state_before[$host]=$(host_state "$host")
done

play remove-check --limit host3,host8 --check --diff -e papyrodesk_shares_state=absent
for host in host3 host8; do
    [ "$(host_state "$host")" = "${state_before[$host]}" ] || fail "the check run of the removal changed $host"
    check_diff remove-check "$host" >"$scratch/$host.remove-check"
done
play remove --limit host3,host8 -e papyrodesk_shares_state=absent
[[ $(recap remove host3) == *" failures=0 unreachable=0" ]] || fail "the removal failed on host3: $(recap remove host3)"
[ "$(task_result remove host3 "$look_task")" = changed ] || fail "the removal did not change host3"
# host8's own [erro] is the same share as the tool's [Erro]: served to guests
# still, so the removal takes the copy off and fails, naming it.
[[ $(task_result remove host8 "$look_task") == "failed: still served to guests after the tool's sections came off: [Erro] in /etc/samba/smb.conf is not the tool's section byte for byte (edited, or the administrator's own share of that name)"* ]] ||
    fail "the removal on host8 did not fail naming its own [erro]: $(task_result remove host8 "$look_task")"
for host in host3 host8; do
    shown_conf "$host" | cmp -s - "$scratch/$host.remove-check" || fail "the check run's diff of the removal on $host is not what it wrote"
    in_host "$host" testparm -s "$conf" >"$scratch/$host.after-removal" 2>/dev/null || fail "the server cannot load $host's file after the removal"
    in_host "$host" test -e /var/papyrodesk/Entrada/document.pdf || fail "the removal took a document away on $host"
    # shellcheck disable=SC2016 # stat's own format
    [ "$(in_host "$host" stat -c '%U:%G %a' "$conf")" = "root:root 644" ] || fail "the removal changed the owner or mode of $host's file"
done
python3 - "$scratch/host3.kept" "$scratch/host3.stock" "$(in_host host3 cat "$conf" | base64 -w0)" "$shares_file" <<'EOF' || fail "host3's file after the removal is not its own bytes without the copies"
import base64, sys
kept, stock, after, sections = (open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read(),
                                base64.b64decode(sys.argv[3]), open(sys.argv[4], "rb").read())
# The stock file, the copy, then the administrator's own share and a
# comment: all but the copy stays, and the unfinished copy after them goes.
assert kept.startswith(stock + sections), "the setup is not as meant"
sys.exit(0 if after == stock + kept[len(stock) + len(sections):] else 1)
EOF
for share in "${shares[@]}"; do
    grep -qixF "[$share]" "$scratch/host3.after-removal" && fail "host3 still has [$share] after the removal"
done
grep -qxF '[own]' "$scratch/host3.after-removal" || fail "the removal took the administrator's own share on host3"
for host in host3 host8; do
    in_host "$host" sh -c "grep -qF ' $conf ' /proc/self/mountinfo && cmp -s $conf /srv/bind/smb.conf" ||
        fail "the removal on $host did not rewrite the bound file in place"
done
cmp -s <(in_host host8 cat "$conf") <(python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); s = open(sys.argv[2], "rb").read(); sys.stdout.buffer.write(d.replace(s, b"", 1))' "$scratch/host8.before-removal" "$shares_file") ||
    fail "host8's file after the removal is not its own bytes without the copy"
grep -qxF '[erro]' "$scratch/host8.after-removal" || grep -qxF '[Erro]' "$scratch/host8.after-removal" ||
    fail "the removal took the administrator's own [erro] on host8"

play remove-again --limit host3,host8 -e papyrodesk_shares_state=absent
declare -A failing=([host3]=0 [host8]=1)
for host in host3 host8; do
    [[ $(recap remove-again "$host") == "changed=0 failures=${failing[$host]} "* ]] ||
        fail "the second removal on $host: $(recap remove-again "$host")"
done
# As the line says: the administrator takes the own share off by hand, in
# place (the file is bound at the path).
in_host host8 python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); open(sys.argv[1], "wb").write(d[:d.index(b"[erro]\n")])' "$conf" ||
    fail "cannot take host8's own [erro] off"
play remove-package --limit host8 -e papyrodesk_shares_state=absent -e papyrodesk_shares_remove_package=true
[ -z "$(version_on host8)" ] || fail "papyrodesk_shares_remove_package did not remove the package from host8"
in_host host8 test -d /var/papyrodesk/Entrada || fail "removing the package took the folders away on host8"

# The shares and host1's account taken off; in full detail, where the
# password must not show either.
play remove-account --limit host1 -e papyrodesk_shares_state=absent -vvv
[[ $(recap remove-account host1) == "changed=1 failures=0 "* ]] || fail "taking host1's account off: $(recap remove-account host1)"
in_host host1 getent passwd "$account" >/dev/null && fail "$account is still a user of host1"
in_host host1 pdbedit -L -u "$account" >/dev/null 2>&1 && fail "$account is still in host1's password database"
smb --client-protection=sign -U "$account%$account_password" "//127.0.0.1/${shares[0]}" -c ls >/dev/null &&
    fail "$account still logs in on host1 after it was taken off"
# Its password shows in no play's output, record or the host's files.
grep -lF "$account_password" "$scratch"/*.log "$scratch"/*.json && fail "a play's output shows the account's password"
grep -rlF "$account_password" "$scratch/hosts/host1/var/log" "$scratch/hosts/host1/tmp" "$scratch/hosts/host1/root" \
    "$scratch/hosts/host1/home/admin" 2>/dev/null &&
    fail "host1 keeps the account's password in a file"

# FLEET_LOGS=DIR keeps what the plays and the hosts printed.
if [ -n "${FLEET_LOGS:-}" ]; then
    mkdir -p "$FLEET_LOGS" && cp "$scratch"/*.log "$scratch"/*.json "$FLEET_LOGS/"
fi
if [ "$failures" -gt 0 ]; then
    for name in check two-a two-b first second remove; do
        say "--- what the $name run printed, at its end:"
        tail -n 80 "$scratch/$name.log" >&2
    done
fi
hosts_finish

if [ "$failures" -gt 0 ]; then
    say "$failures check(s) failed"
    exit 1
fi
say "twelve hosts over sudo and su, Debian 12 and 13: bad variables refused before any change, check mode changed and left nothing and showed the bytes written (also without CAP_SYS_ADMIN and with /tmp noexec), two plays at once appended once, an interrupted dpkg finished under the role's policy, a held dpkg lock waited for, the tool by name from a signed repository with stale lists and upgraded, one tag at a time, modes as ansible.builtin.file takes them and those that cannot be meant refused, a play without become refused, a linked work root followed, check mode without python3-apt, registry and a lone share refused, an unfinished copy finished, the second run changed nothing, the shares taken off, a share of the four still served failing the removal, a second removal changed nothing, and a client that requires signing put, got and deleted in the four shares with an account the role made from a vault, which it took off again, its password in no output"
