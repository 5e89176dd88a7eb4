#!/bin/bash
# The Ansible role against a small fleet of real Debian hosts, over SSH, as
# administrators run it: logged in as a user of its own, root through sudo.
# The hosts are those of hosts.sh beside this file.
#
# Usage: fleet.sh SOURCE_DIR
#
# The hosts differ where it matters (Debian 12 unless said):
#   host1  Debian's stock smb.conf, samba installed and smbd running
#   host2  a smb.conf whose last line has no line feed, and that refuses
#          guests (map to guest = Never): the role warns; root through su
#   host3  the four shares there already (papyrodesk-shares run by hand);
#          sudo asks for a password
#   host4  config backend = registry: the role must refuse it
#   host5  Debian 13, no samba at all, the role's own policy-rc.d left by a
#          run cut off, and dpkg's lock held by another apt for a while; the
#          role installs samba there, which must not start
#   host6  one of the shares there already, in another letter case: refused
#   host7  a copy of the shares that a killed run left unfinished, which the
#          server cannot load: the role finishes it
#   host8  Debian 13, the tool there and no shares yet, a byte that is not
#          UTF-8, a last line carried on: two plays at once append once
# Bad variables are refused on host5 before anything changes. The play runs
# in check mode (nothing may change, and its diff must be the bytes the real
# run writes), then for real, then again (the second run changes nothing);
# then a guest lists and writes to the shares on host1, whose smbd was never
# restarted.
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

readonly hosts=(host1 host2 host3 host4 host5 host6 host7 host8)
declare -A release_of=([host5]=trixie [host8]=trixie)
conf=/etc/samba/smb.conf

[ $# -eq 1 ] || { say "usage: fleet.sh SOURCE_DIR"; exit 1; }
hosts_prepare "$1"
for host in "${hosts[@]}"; do
    become=nopassword
    [ "$host" = host3 ] && become=password
    [ "$host" = host2 ] && become=su
    start_host "$host" "${release_of[$host]:-bookworm}" "$become" || exit 1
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

# What a check run must not change: packages, folders and the configuration.
host_state() {
    in_host "$1" sh -c "dpkg-query -W; find /var/papyrodesk 2>/dev/null; sha256sum $conf 2>/dev/null"
}

write_inventory "${hosts[@]}"
sed -i -e "s/^host3\$/host3 ansible_become_password=$become_password/" \
    -e "s/^host2\$/host2 ansible_become_method=su ansible_become_password=$become_password/" \
    -e "s/^host5\$/host5 papyrodesk_shares_install_samba=true/" "$scratch/inventory.ini"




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
for task in tasks:
    if task["host"] == sys.argv[2] and task["task"].endswith(sys.argv[3]) and task["diff"]:
        diff = task["diff"][0] if isinstance(task["diff"], list) else task["diff"]
        sys.stdout.write(diff["after"])
        break
EOF
}

# The file on a host, as a diff shows it (bytes that are not UTF-8 escaped).
shown_conf() {
    in_host "$1" cat "$conf" | python3 -c 'import sys; sys.stdout.write(sys.stdin.buffer.read().decode("utf-8", "backslashreplace"))'
}

append="Run papyrodesk-shares unless the four shares are there"
declare -A state_before=()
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
bad_play misspelled "Refuse an unknown variable, or a package that is not on the controller" \
    "unknown variable papyrodesk_shares_folder_groupe" -e papyrodesk_shares_folder_groupe=root
bad_play no-deb "Refuse an unknown variable, or a package that is not on the controller" \
    "papyrodesk_shares_deb: no such file on the controller" -e "papyrodesk_shares_deb=$scratch/none.deb"
bad_play no-group "Look at the host, and refuse one that the role cannot work on" \
    "papyrodesk_shares_folder_group: no group nosuchgroup" -e papyrodesk_shares_folder_group=nosuchgroup

# --- check mode: nothing changes ---------------------------------------------

play check --check --diff
for host in "${hosts[@]}"; do
    [ "$(host_state "$host")" = "${state_before[$host]}" ] || fail "the check run changed $host"
done
for host in host1 host2 host3 host5 host7 host8; do
    [[ $(recap check "$host") == *" failures=0 unreachable=0" ]] ||
        fail "the check run failed on $host: $(recap check "$host")"
done
for host in host1 host2 host5 host7 host8; do
    check_diff check "$host" >"$scratch/$host.check"
    [ -s "$scratch/$host.check" ] || fail "the check run showed no diff for $host"
done

# --- two plays at once append once ---------------------------------------------

play two-a --limit host8 &
two_a=$!
sleep 1
play two-b --limit host8
wait "$two_a"
[ "$(sections_in host8)" = "1 1 1 1 " ] || fail "two plays at once left host8 with the sections $(sections_in host8)times"
changed_by=$(for name in two-a two-b; do task_result "$name" host8 "$append"; done | sort | tr '\n' ' ')
[ "$changed_by" = "changed ok " ] || fail "two plays at once on host8: the append was $changed_by"

# --- the first run: the right hosts change, the registry host fails ---------

conf4_before=$(in_host host4 sha256sum "$conf")
# Another apt holds dpkg's lock on host5 for a while, as unattended upgrades do.
in_host host5 python3 -c 'import fcntl, time; f = open("/var/lib/dpkg/lock-frontend", "w"); fcntl.lockf(f, fcntl.LOCK_EX); time.sleep(15)' &
holder=$!
sleep 1
play first --diff
wait "$holder"
for host in host1 host2 host5 host7; do
    [[ $(recap first "$host") == *" failures=0 unreachable=0" ]] || fail "the play failed on $host: $(recap first "$host")"
    [ "$(task_result first "$host" "$append")" = changed ] || fail "the play did not append on $host"
done
for host in host3 host8; do
    [[ $(recap first "$host") == *" failures=0 unreachable=0" ]] || fail "the play failed on $host: $(recap first "$host")"
    [ "$(task_result first "$host" "$append")" = ok ] || fail "the play appended again on $host"
done
refusal=$(task_result first host4 "Read the configuration as the server does, and refuse one that it would not read")
[[ $refusal == "failed: config backend = registry"* ]] || fail "host4 was not refused for its registry: $refusal"
[ "$(in_host host4 sha256sum "$conf")" = "$conf4_before" ] || fail "the play changed host4's smb.conf"
grep -qF 'map to guest = Never in [global] refuses guests' "$scratch/first.log" ||
    fail "the play did not warn that host2 refuses guests"
refusal=$(task_result first host6 "Read the configuration as the server does, and refuse one that it would not read")
[[ $refusal == "failed: some of the four shares are there already (Entrada), not all"* ]] ||
    fail "host6 was not refused for its one share: $refusal"
[ "$(sections_in host6)" = "0 0 0 0 " ] || fail "the play appended on host6"
in_host host7 testparm -s "$conf" >/dev/null 2>&1 || fail "the server cannot load host7's configuration"
for host in host1 host2 host3 host5 host7 host8; do
    [ "$(sections_in "$host")" = "1 1 1 1 " ] || fail "$host holds the sections $(sections_in "$host")times"
    owner=$(in_host "$host" stat -c '%U %a' /var/papyrodesk /var/papyrodesk/Entrada | tr '\n' ' ')
    [ "$owner" = "root 755 nobody 2770 " ] || fail "$host's folders are $owner"
done
# samba only where asked for, and then not started: without the role's policy
# its package would start smbd on host5, which has no init system to stop it.
# shellcheck disable=SC2016 # dpkg-query's own field name
in_host host2 dpkg-query -W -f='${Status}' samba 2>/dev/null | grep -q 'ok installed' &&
    fail "the play installed samba on host2, which did not ask for it"
# shellcheck disable=SC2016 # dpkg-query's own field name
in_host host5 dpkg-query -W -f='${Status}' samba 2>/dev/null | grep -q 'ok installed' ||
    fail "the play did not install samba on host5, which asked for it"
in_host host5 sh -c 'cat /proc/[0-9]*/comm 2>/dev/null' | grep -qx smbd && fail "smbd started on host5"

# What the check run showed is what the run wrote: byte for byte where the
# file was there, and the file's end on a first deployment, where the file
# comes with samba-common.
for host in host1 host2 host7 host8; do
    shown_conf "$host" | cmp -s - "$scratch/$host.check" ||
        fail "the check run's diff for $host is not what the run wrote"
done
[[ $(shown_conf host5) == *"$(cat "$scratch/host5.check")" ]] ||
    fail "the check run's diff for host5 does not end as the file does"

# The role's own policy, left by a run cut off, is gone; no other is touched.
in_host host5 test -e /usr/sbin/policy-rc.d && fail "the policy the role had left on host5 is still there"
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

# --- the second run changes nothing -------------------------------------------

play second
for host in "${hosts[@]}"; do
    [[ $(recap second "$host") == "changed=0 "* ]] || fail "the second run changed $host: $(recap second "$host")"
done
for host in host1 host2 host3 host5 host7 host8; do
    [ "$(sections_in "$host")" = "1 1 1 1 " ] || fail "$host holds the sections $(sections_in "$host")times after the second run"
done
play one-host --limit host1

# FLEET_LOGS=DIR keeps what the plays and the hosts printed.
if [ -n "${FLEET_LOGS:-}" ]; then
    mkdir -p "$FLEET_LOGS" && cp "$scratch"/*.log "$scratch"/*.json "$FLEET_LOGS/"
fi
if [ "$failures" -gt 0 ]; then
    for name in check two-a two-b first second; do
        say "--- what the $name run printed, at its end:"
        tail -n 80 "$scratch/$name.log" >&2
    done
fi
hosts_finish

if [ "$failures" -gt 0 ]; then
    say "$failures check(s) failed"
    exit 1
fi
say "eight hosts over sudo and su, Debian 12 and 13: bad variables refused before any change, check mode changed nothing and showed the bytes written, two plays at once appended once, a held dpkg lock waited for, a left policy taken away, registry and a lone share refused, an unfinished copy finished, the second run changed nothing"
