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

readonly hosts=(host1 host2 host3 host4 host5 host6 host7)
readonly release=bookworm
readonly cache_version=1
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
base=$cache/$release-minbase-v$cache_version.tar
repo=$cache/$release-repo-v$cache_version

build_cache() {
    local work
    work=$(mktemp -d "$cache/build.XXXXXX") || return 1
    say "building the hosts' minbase and package repository in $cache (once)"
    if ! debootstrap --variant=minbase --include=python3,python3-apt,openssh-server \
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
    if ! tar -C "$work/root" -cf "$work/base.tar" . || ! mv "$work/repo" "$repo" ||
        ! mv "$work/base.tar" "$base"; then
        rm -rf "$work"
        return 1
    fi
    rm -rf "$work"
}

mkdir -p "$cache" || exit 1
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$base" ] || [ ! -f "$repo/Packages" ]; then
    rm -rf "$repo"
    build_cache || skip "cannot build the hosts from Debian's archive ($mirror)"
fi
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
: >"$scratch/known_hosts"
: >"$scratch/ssh_config"
for host in "${hosts[@]}"; do
    root=$scratch/hosts/$host
    mkdir -p "$root" && chmod 755 "$scratch/hosts" "$root"
    tar -C "$root" -xf "$base" || { say "cannot unpack $host"; exit 1; }
    ssh-keygen -q -t ed25519 -N '' -C "$host" -f "$root/etc/ssh/ssh_host_ed25519_key" || exit 1
    echo "$host $(cut -d' ' -f1-2 "$root/etc/ssh/ssh_host_ed25519_key.pub")" >>"$scratch/known_hosts"
    install -d -m 700 "$root/root/.ssh"
    install -m 600 "$scratch/id_ed25519.pub" "$root/root/.ssh/authorized_keys"
    printf 'UsePAM no\nLogLevel ERROR\nHostKey /etc/ssh/ssh_host_ed25519_key\n' \
        >"$root/etc/ssh/sshd_config.d/fleet-test.conf"

    setsid unshare --mount --net --pid --fork --propagation private -- \
        "$self" --host-init "$root" "$repo" "$scratch/$host.ready" \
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
    User root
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
in_host host2 truncate -s -1 "$conf"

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
ansible_become=false
papyrodesk_shares_deb=$deb
EOF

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

# --- check mode: nothing changes ---------------------------------------------

declare -A state_before=()
for host in "${hosts[@]}"; do
    state_before[$host]=$(host_state "$host")
done
play check --check --diff
for host in "${hosts[@]}"; do
    [ "$(host_state "$host")" = "${state_before[$host]}" ] || fail "the check run changed $host"
done
for host in host1 host2 host3 host5 host7; do
    [[ $(recap check "$host") == *" failures=0 unreachable=0" ]] ||
        fail "the check run failed on $host: $(recap check "$host")"
done
grep -q '\[Entrada\]' "$scratch/check.log" || fail "the check run's diff does not show the sections"

# --- the first run: the right hosts change, the registry host fails ---------

conf4_before=$(in_host host4 sha256sum "$conf")
play first --diff
append="Append the four shares, once"
for host in host1 host2 host5; do
    [[ $(recap first "$host") == *" failures=0 unreachable=0" ]] || fail "the play failed on $host: $(recap first "$host")"
    [ "$(task_result first "$host" "$append")" = changed ] || fail "the play did not append on $host"
done
[[ $(recap first host3) == *" failures=0 unreachable=0" ]] || fail "the play failed on host3"
[ "$(task_result first host3 "$append")" = ok ] || fail "the play appended again on host3"
[[ $(recap first host7) == *" failures=0 unreachable=0" ]] || fail "the play failed on host7: $(recap first host7)"
[ "$(task_result first host7 "left unfinished")" = changed ] || fail "the play did not finish host7's copy"
in_host host7 testparm -s "$conf" >/dev/null 2>&1 || fail "the server cannot load host7's configuration"
refusal=$(task_result first host4 "Refuse a configuration that the server would not read")
[[ $refusal == "failed: config backend = registry"* ]] || fail "host4 was not refused for its registry: $refusal"
[ "$(in_host host4 sha256sum "$conf")" = "$conf4_before" ] || fail "the play changed host4's smb.conf"
grep -qF 'WARNING: map to guest = Never' "$scratch/first.log" ||
    fail "the play did not warn that host2 refuses guests"
refusal=$(task_result first host6 "Refuse a configuration that the server would not read")
[[ $refusal == "failed: some of the four shares are there already (Entrada), not all"* ]] ||
    fail "host6 was not refused for its one share: $refusal"
[ "$(sections_in host6)" = "0 0 0 0 " ] || fail "the play appended on host6"
for host in host1 host2 host3 host5 host7; do
    [ "$(sections_in "$host")" = "1 1 1 1 " ] || fail "$host holds the sections $(sections_in "$host")times"
    owner=$(in_host "$host" stat -c '%U %a' /var/papyrodesk /var/papyrodesk/Entrada | tr '\n' ' ')
    [ "$owner" = "root 755 nobody 2770 " ] || fail "$host's folders are $owner"
done
# shellcheck disable=SC2016 # dpkg-query's own field name
in_host host5 dpkg-query -W -f='${Status}' samba 2>/dev/null | grep -q 'ok installed' &&
    fail "the play installed samba on host5"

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
for host in host1 host2 host3 host5 host7; do
    [ "$(sections_in "$host")" = "1 1 1 1 " ] || fail "$host holds the sections $(sections_in "$host")times after the second run"
done
play one-host --limit host1

# FLEET_LOGS=DIR keeps what the plays and the hosts printed.
if [ -n "${FLEET_LOGS:-}" ]; then
    mkdir -p "$FLEET_LOGS" && cp "$scratch"/*.log "$scratch"/*.json "$FLEET_LOGS/"
fi
if [ "$failures" -gt 0 ]; then
    for name in check first second; do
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
say "seven hosts: check mode changed nothing, one run each, the second changed nothing, registry and a lone share refused, an unfinished copy finished"
