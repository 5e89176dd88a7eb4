#!/bin/bash
# The Ansible role against a small fleet of real Debian hosts, over SSH.
#
# Usage: fleet.sh SOURCE_DIR
#
# Each host is a Debian 12 minbase in a root of its own, with its own mount,
# PID and network namespaces: its network has nothing but its loopback, and
# the controller reaches its sshd through a ProxyCommand that enters the
# namespaces and runs "sshd -i", so no host listens anywhere. The hosts get
# their packages from a flat repository bound read-only into each of them,
# as an air-gapped fleet does. The minbase and the repository are built once
# (that needs Debian's archive) and cached in PAPYRODESK_FLEET_CACHE.
#
# The hosts differ where it matters:
#   host1  Debian's stock smb.conf, samba installed and smbd running
#   host2  a smb.conf whose last line has no line feed, and that refuses
#          guests (map to guest = Never): the role warns
#   host3  the four shares there already (papyrodesk-shares run by hand)
#   host4  config backend = registry: the role must refuse it
#   host5  no samba at all
#   host6  one of the shares there already, in another letter case: refused
#   host7  a copy of the shares that a killed run left unfinished, which the
#          server cannot load: the role finishes it
# The play runs in check mode (nothing may change), then twice for real (the
# second run changes nothing); then a guest lists and writes to the shares
# on host1, whose smbd was never restarted.
#
# FLEET_LOGS=DIR keeps what the plays and the hosts printed in DIR.
#
# Exit status: 0 passed, 1 failed, 77 skipped (never under CI=true).
set -uo pipefail

script_name=fleet
# shellcheck source=../report.sh
source "$(dirname "${BASH_SOURCE[0]}")/../report.sh"

readonly hosts=(host1 host2 host3 host4 host5 host6 host7 host8)
readonly releases=(bookworm trixie)
declare -A release_of=([host5]=trixie [host8]=trixie)
readonly cache_version=2
readonly mirror=http://deb.debian.org/debian
readonly repo_in_host=/srv/papyrodesk-repo

# --- inside a host's namespaces, as its first process ---------------------

host_init() {
    local root=$1 repo=$2 ready=$3 node
    ip link set lo up || exit 1
    mount --bind "$root" "$root" &&
        mount -t proc proc "$root/proc" &&
        mount -t sysfs sysfs "$root/sys" &&
        mount -t tmpfs -o mode=755 host-dev "$root/dev" &&
        mount -t tmpfs -o mode=755 host-run "$root/run" || exit 1
    for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
        IFS=: read -r name major minor <<<"$node"
        mknod -m 666 "$root/dev/$name" c "$major" "$minor" || exit 1
    done
    mkdir "$root/dev/pts" "$root/dev/shm" "$root/run/sshd" "$root/run/lock"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" &&
        ln -s pts/ptmx "$root/dev/ptmx" &&
        mount -t tmpfs host-shm "$root/dev/shm" || exit 1
    mkdir -p "$root$repo_in_host"
    mount --bind "$repo" "$root$repo_in_host" &&
        mount -o remount,bind,ro "$root$repo_in_host" || exit 1
    : >"$ready"
    # Reaps whatever the host's daemons leave behind, until it is killed.
    exec chroot "$root" /bin/bash -c 'while :; do sleep 3600 & wait; done'
}

if [ "${1:-}" = --host-init ]; then
    shift
    host_init "$@"
fi

# --- the test --------------------------------------------------------------

[ $# -eq 1 ] || { say "usage: fleet.sh SOURCE_DIR"; exit 1; }
source_dir=$(realpath "$1")
self=$(realpath "${BASH_SOURCE[0]}")
fleet_dir=$(dirname "$self")

for tool in debootstrap ansible-playbook ssh ssh-keygen nsenter unshare ip tar flock \
    dpkg-scanpackages dpkg-buildpackage smbclient python3; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ "$(id -u)" -eq 0 ] || skip "the hosts need root"
unshare --mount --net --pid --fork true 2>/dev/null ||
    skip "cannot make mount, network and PID namespaces here"

# Runs a command inside a host, as root there.
in_host() {
    local host=$1
    shift
    nsenter --target "${init_pid[$host]}" --mount --net --pid --root --wd -- \
        /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 "$@"
}

# --- the cached minbase and repository --------------------------------------

cache=${PAPYRODESK_FLEET_CACHE:-/var/cache/papyrodesk-shares-fleet}
base_of() { echo "$cache/$1-minbase-v$cache_version.tar"; }
repo_of() { echo "$cache/$1-repo-v$cache_version"; }

build_cache() {
    local release=$1 work
    work=$(mktemp -d "$cache/build.XXXXXX") || return 1
    say "building the $release hosts' minbase and package repository in $cache (once)"
    if ! debootstrap --variant=minbase --include=python3,python3-apt,openssh-server,sudo \
        "$release" "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1; then
        tail -n 20 "$work/debootstrap.log" >&2
        rm -rf "$work"
        return 1
    fi
    printf '#!/bin/sh\nexit 101\n' >"$work/root/usr/sbin/policy-rc.d"
    chmod 755 "$work/root/usr/sbin/policy-rc.d"
    mkdir -p "$work/repo" "$work/root$repo_in_host"
    cp /etc/resolv.conf "$work/root/etc/resolv.conf"
    # samba and what it needs beyond the minbase, downloaded from the archive;
    # then the host's only source is the flat repository made of them.
    # shellcheck disable=SC2016 # expanded by the inner shell
    if ! unshare --mount --propagation private sh -c '
        root=$1 repo=$2 in_host=$3
        mount --bind "$root" "$root" && mount -t proc proc "$root/proc" &&
            mount --rbind /dev "$root/dev" || exit 1
        chroot "$root" apt-get update -q &&
            chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -q -y \
                --no-install-recommends --download-only samba samba-common samba-common-bin smbclient &&
            mv "$root"/var/cache/apt/archives/*.deb "$repo/" &&
            (cd "$repo" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null) &&
            printf "deb [trusted=yes] file:%s ./\n" "$in_host" >"$root/etc/apt/sources.list" &&
            mount --bind "$repo" "$root$in_host" &&
            chroot "$root" apt-get update -q' sh "$work/root" "$work/repo" "$repo_in_host" \
        >"$work/repo.log" 2>&1; then
        tail -n 20 "$work/repo.log" >&2
        rm -rf "$work"
        return 1
    fi
    rm -f "$work/root"/etc/ssh/ssh_host_* "$work/root/etc/resolv.conf"
    : >"$work/root/etc/resolv.conf"
    if ! tar -C "$work/root" -cf "$work/base.tar" . || ! mv "$work/repo" "$(repo_of "$release")" ||
        ! mv "$work/base.tar" "$(base_of "$release")"; then
        rm -rf "$work"
        return 1
    fi
    rm -rf "$work"
}

mkdir -p "$cache" || exit 1
exec 9>"$cache/.lock"
flock 9
for release in "${releases[@]}"; do
    if [ ! -f "$(base_of "$release")" ] || [ ! -f "$(repo_of "$release")/Packages" ]; then
        rm -rf "$(repo_of "$release")"
        build_cache "$release" || skip "cannot build $release hosts from Debian's archive ($mirror)"
    fi
done
flock -u 9

# --- the machine as it was, to hold it to afterwards ------------------------

machine_state() {
    sha256sum /var/lib/dpkg/status
    find /etc/samba /var/papyrodesk -maxdepth 1 -printf '%p %s %T@\n' 2>/dev/null | sort
}
machine_before=$(machine_state)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/fleet.XXXXXX") || exit 1
chmod 755 "$scratch"
declare -A init_pid=() unshare_pid=()

teardown() {
    local host pid tries
    for host in "${!init_pid[@]}"; do
        kill -KILL "${init_pid[$host]}" 2>/dev/null
    done
    for host in "${!unshare_pid[@]}"; do
        wait "${unshare_pid[$host]}" 2>/dev/null
    done
    # Nothing may be left that runs in one of the hosts' roots.
    for ((tries = 0; tries < 50; tries++)); do
        left=$(for pid in /proc/[0-9]*; do
            [[ $(readlink "$pid/root" 2>/dev/null) == "$scratch"/* ]] && echo "${pid#/proc/}"
        done)
        [ -z "$left" ] && break
        sleep 0.1
    done
    [ -z "$left" ] || fail "processes left in the hosts: $left"
    ! grep -qF "$scratch" /proc/self/mountinfo || fail "mounts left behind: $(grep -F "$scratch" /proc/self/mountinfo)"
    rm -rf "$scratch"
    init_pid=()
    unshare_pid=()
}
trap teardown EXIT

# --- the package, as the project builds it ----------------------------------

mkdir "$scratch/src"
copy_tree "$source_dir" "$scratch/src"
(cd "$scratch/src" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b) \
    >"$scratch/package.log" 2>&1 || { tail -n 30 "$scratch/package.log" >&2; say "cannot build the package"; exit 1; }
deb=$(echo "$scratch"/papyrodesk-shares_*_*.deb)
[ -f "$deb" ] || { say "no package was built"; exit 1; }

# --- the hosts ---------------------------------------------------------------

ssh-keygen -q -t ed25519 -N '' -C fleet-test -f "$scratch/id_ed25519" || exit 1
readonly become_password=fleet-test-sudo
: >"$scratch/known_hosts"
: >"$scratch/ssh_config"
for host in "${hosts[@]}"; do
    root=$scratch/hosts/$host
    mkdir -p "$root" && chmod 755 "$scratch/hosts" "$root"
    host_release=${release_of[$host]:-bookworm}
    tar -C "$root" -xf "$(base_of "$host_release")" || { say "cannot unpack $host"; exit 1; }
    ssh-keygen -q -t ed25519 -N '' -C "$host" -f "$root/etc/ssh/ssh_host_ed25519_key" || exit 1
    echo "$host $(cut -d' ' -f1-2 "$root/etc/ssh/ssh_host_ed25519_key.pub")" >>"$scratch/known_hosts"
    # Logged into as an administrator does: a user of its own, root through sudo;
    # on host3 sudo asks for the user's password.
    chroot "$root" useradd --create-home --shell /bin/bash admin || { say "cannot add admin to $host"; exit 1; }
    install -d -m 700 -o "$(chroot "$root" id -u admin)" -g "$(chroot "$root" id -g admin)" "$root/home/admin/.ssh"
    install -m 600 -o "$(chroot "$root" id -u admin)" -g "$(chroot "$root" id -g admin)" \
        "$scratch/id_ed25519.pub" "$root/home/admin/.ssh/authorized_keys"
    if [ "$host" = host3 ]; then
        echo "admin:$become_password" | chroot "$root" chpasswd || exit 1
        echo 'admin ALL=(ALL:ALL) ALL' >"$root/etc/sudoers.d/admin"
    else
        # No password, but not a locked account, which sshd would refuse.
        chroot "$root" usermod --password '*' admin || exit 1
        echo 'admin ALL=(ALL:ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/admin"
    fi
    chmod 440 "$root/etc/sudoers.d/admin"
    printf 'UsePAM no\nLogLevel ERROR\nHostKey /etc/ssh/ssh_host_ed25519_key\n' \
        >"$root/etc/ssh/sshd_config.d/fleet-test.conf"

    setsid unshare --mount --net --pid --fork --propagation private -- \
        "$self" --host-init "$root" "$(repo_of "$host_release")" "$scratch/$host.ready" \
        </dev/null >"$scratch/$host.log" 2>&1 &
    unshare_pid[$host]=$!
    for ((tries = 0; tries < 100; tries++)); do
        [ -e "$scratch/$host.ready" ] && break
        sleep 0.1
    done
    child=$(cat "/proc/${unshare_pid[$host]}/task/${unshare_pid[$host]}/children" 2>/dev/null)
    if [ ! -e "$scratch/$host.ready" ] || [ -z "$child" ]; then
        cat "$scratch/$host.log" >&2
        say "$host did not start"
        exit 1
    fi
    init_pid[$host]=${child%% *}

    cat >>"$scratch/ssh_config" <<EOF
Host $host
    User admin
    IdentityFile $scratch/id_ed25519
    IdentitiesOnly yes
    UserKnownHostsFile $scratch/known_hosts
    StrictHostKeyChecking yes
    ProxyCommand nsenter --target ${init_pid[$host]} --mount --net --pid --root --wd -- /usr/sbin/sshd -i

EOF
done

apt_in() {
    local host=$1
    shift
    in_host "$host" env DEBIAN_FRONTEND=noninteractive apt-get install -q -y \
        --no-install-recommends "$@" >>"$scratch/$host.log" 2>&1 || { say "cannot install $* on $host"; exit 1; }
}
conf=/etc/samba/smb.conf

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
# As a run killed half way through its write leaves it.
if ! in_host host7 dpkg -i "/root/$(basename "$deb")" >>"$scratch/host7.log" 2>&1 ||
    ! in_host host7 papyrodesk-shares || ! in_host host7 truncate -s -323 "$conf" ||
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
in_host host8 sh -c "printf '[scans]\n   path = /srv/scans\n   comment = scans \\\\\\\\\n' >>$conf"

# host5 has what a run of the role cut off in the middle of its install
# leaves: the role's own policy. Every other host keeps its own, which the
# role must never touch.
in_host host5 sh -c "printf '#!/bin/sh\n# Put here by the papyrodesk_shares role while it installs samba.\nexit 101\n' >/usr/sbin/policy-rc.d"

# What a check run must not change: packages, folders and the configuration.
host_state() {
    in_host "$1" sh -c "dpkg-query -W; find /var/papyrodesk 2>/dev/null; sha256sum $conf 2>/dev/null"
}

: >"$scratch/ansible.cfg"
cat >"$scratch/inventory.ini" <<EOF
[papyrodesk]
$(printf '%s\n' "${hosts[@]}")

[papyrodesk:vars]
ansible_ssh_common_args=-F $scratch/ssh_config
ansible_python_interpreter=/usr/bin/python3
papyrodesk_shares_deb=$deb
EOF
sed -i "s/^host3\$/host3 ansible_become_password=$become_password/" "$scratch/inventory.ini"

# Runs the play; what it printed in $scratch/NAME.log, its results as JSON
# in $scratch/NAME.json.
play() {
    local name=$1 start
    shift
    start=$(date +%s%N)
    ANSIBLE_CONFIG=$scratch/ansible.cfg ANSIBLE_HOME=$scratch/ansible ANSIBLE_LOCAL_TEMP=$scratch/ansible/tmp \
        ANSIBLE_SSH_CONTROL_PATH_DIR=$scratch/ansible/cp ANSIBLE_PIPELINING=true \
        ANSIBLE_FORKS=10 ANSIBLE_RETRY_FILES_ENABLED=false ANSIBLE_NOCOLOR=true \
        ANSIBLE_CALLBACK_PLUGINS=$fleet_dir/callback_plugins ANSIBLE_CALLBACKS_ENABLED=fleet_record \
        FLEET_RECORD=$scratch/$name.json ANSIBLE_ROLES_PATH=$source_dir/deploy/ansible/roles \
        ansible-playbook -i "$scratch/inventory.ini" "$source_dir/deploy/ansible/site.yml" "$@" \
        >"$scratch/$name.log" 2>&1
    say "$name: the play took $((($(date +%s%N) - start) / 1000000)) ms"
}

# What a play did on one host: "changed=N failures=N unreachable=N".
recap() {
    python3 - "$scratch/$1.json" "$2" <<'EOF'
import json, sys
try:
    stats = json.load(open(sys.argv[1]))["stats"].get(sys.argv[2], {})
except (OSError, ValueError):
    stats = {"failures": -1}
print(" ".join("%s=%d" % (k, stats.get(k, 0)) for k in ("changed", "failures", "unreachable")))
EOF
}

# A task's result on one host: "changed", "ok", "failed: MESSAGE" or "absent".
task_result() {
    python3 - "$scratch/$1.json" "$2" "$3" <<'EOF'
import json, sys
try:
    tasks = json.load(open(sys.argv[1]))["tasks"]
except (OSError, ValueError):
    tasks = []
for task in tasks:
    if task["host"] == sys.argv[2] and task["task"].endswith(sys.argv[3]):
        if task["status"] == "failed":
            print("failed: " + task["msg"])
        else:
            print("changed" if task["changed"] else task["status"])
        break
else:
    print("absent")
EOF
}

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
bad_play misspelled "Refuse a variable of this role that it does not know" \
    "unknown variable papyrodesk_shares_folder_groupe" -e papyrodesk_shares_folder_groupe=root
bad_play no-deb "Refuse a host that the role cannot work on" \
    "papyrodesk_shares_deb: no such file on the controller" -e "papyrodesk_shares_deb=$scratch/none.deb"
bad_play no-group "Refuse a host that the role cannot work on" \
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
refusal=$(task_result first host4 "Refuse a configuration that the server would not read")
[[ $refusal == "failed: config backend = registry"* ]] || fail "host4 was not refused for its registry: $refusal"
[ "$(in_host host4 sha256sum "$conf")" = "$conf4_before" ] || fail "the play changed host4's smb.conf"
grep -qF 'WARNING: map to guest = Never' "$scratch/first.log" ||
    fail "the play did not warn that host2 refuses guests"
refusal=$(task_result first host6 "Refuse a configuration that the server would not read")
[[ $refusal == "failed: some of the four shares are there already (Entrada), not all"* ]] ||
    fail "host6 was not refused for its one share: $refusal"
[ "$(sections_in host6)" = "0 0 0 0 " ] || fail "the play appended on host6"
in_host host7 testparm -s "$conf" >/dev/null 2>&1 || fail "the server cannot load host7's configuration"
for host in host1 host2 host3 host5 host7 host8; do
    [ "$(sections_in "$host")" = "1 1 1 1 " ] || fail "$host holds the sections $(sections_in "$host")times"
    owner=$(in_host "$host" stat -c '%U %a' /var/papyrodesk /var/papyrodesk/Entrada | tr '\n' ' ')
    [ "$owner" = "root 755 nobody 2770 " ] || fail "$host's folders are $owner"
done
# shellcheck disable=SC2016 # dpkg-query's own field name
in_host host5 dpkg-query -W -f='${Status}' samba 2>/dev/null | grep -q 'ok installed' &&
    fail "the play installed samba on host5"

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
teardown
trap - EXIT
[ "$(machine_state)" = "$machine_before" ] || fail "the machine's dpkg database, /etc/samba or /var/papyrodesk changed"

if [ "$failures" -gt 0 ]; then
    say "$failures check(s) failed"
    exit 1
fi
say "eight hosts over sudo, Debian 12 and 13: bad variables refused before any change, check mode changed nothing and showed the bytes written, two plays at once appended once, a held dpkg lock waited for, a left policy taken away, registry and a lone share refused, an unfinished copy finished, the second run changed nothing"
