#!/bin/bash
# Test hosts for the Ansible role, shared by tests/fleet/fleet.sh and
# bench/role, which source it after tests/report.sh.
#
# Each host is a Debian minbase (12 or 13) in a root of its own, with its own
# mount, PID and network namespaces: its network has nothing but its loopback,
# and the controller reaches its sshd through a ProxyCommand that enters the
# namespaces and runs "sshd -i", so no host listens anywhere. The hosts get
# their packages from a flat repository bound read-only into each of them, as
# an air-gapped fleet does. The minbases and the repositories are built once
# (that needs Debian's archive) and cached in PAPYRODESK_FLEET_CACHE.
#
# Run as "hosts.sh --host-init ROOT REPO READY", it is a host's first process.

readonly releases=(bookworm trixie)
readonly cache_version=2
readonly mirror=http://deb.debian.org/debian
readonly repo_in_host=/srv/papyrodesk-repo
readonly become_password=fleet-test-sudo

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
hosts_lib=$(realpath "${BASH_SOURCE[0]}")
fleet_dir=$(dirname "$hosts_lib")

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
    # A download the archive drops part way fails debootstrap, which does
    # not try again itself: three tries, each from an empty root.
    local try
    for try in 1 2 3; do
        rm -rf "$work/root"
        debootstrap --variant=minbase --include=python3,python3-apt,openssh-server,sudo \
            "$release" "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 && break
        tail -n 5 "$work/debootstrap.log" >&2
        if [ "$try" = 3 ]; then
            rm -rf "$work"
            return 1
        fi
        say "debootstrap of $release failed (try $try of 3); trying again"
        sleep 5
    done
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

# --- the machine as it was, to hold it to afterwards ------------------------

machine_state() {
    sha256sum /var/lib/dpkg/status
    find /etc/samba /var/papyrodesk -maxdepth 1 -printf '%p %s %T@\n' 2>/dev/null | sort
}
declare -A init_pid=() unshare_pid=()

teardown() {
    hosts_stop
    [ -z "${scratch:-}" ] || rm -rf "$scratch"
}

# Stops every host and takes it away, keeping the rest of $scratch (the
# package, the collection, the key), so that fresh hosts may start.
hosts_stop() {
    local host tries left=
    [ -n "${scratch:-}" ] || return 0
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
    rm -rf "$scratch/hosts"
    rm -f "$scratch"/*.ready
    [ ! -d "$scratch" ] || : >"$scratch/known_hosts"
    [ ! -d "$scratch" ] || : >"$scratch/ssh_config"
    init_pid=()
    unshare_pid=()
}

# Everything the hosts need, from the source tree at $1 (and the installed
# collection at $2, or one built from the tree): the tools (or a
# skip), the cached minbases, a scratch directory that teardown takes away,
# the package as the project builds it, the collection and the playbook
# beside it in $scratch/play, and the controller's key. Sets
# source_dir, scratch and deb.
hosts_prepare() {
    local release tool
    source_dir=$(realpath "$1")
    for tool in debootstrap ansible-playbook ssh ssh-keygen nsenter unshare ip tar flock \
        dpkg-scanpackages dpkg-buildpackage smbclient python3; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    [ "$(id -u)" -eq 0 ] || skip "the hosts need root"
    unshare --mount --net --pid --fork true 2>/dev/null ||
        skip "cannot make mount, network and PID namespaces here"

    cache=${PAPYRODESK_FLEET_CACHE:-/var/cache/papyrodesk-shares-fleet}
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

    machine_before=$(machine_state)
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/fleet.XXXXXX") || exit 1
    chmod 755 "$scratch"
    trap teardown EXIT

    mkdir "$scratch/src"
    copy_tree "$source_dir" "$scratch/src"
    (cd "$scratch/src" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b) \
        >"$scratch/package.log" 2>&1 || { tail -n 30 "$scratch/package.log" >&2; say "cannot build the package"; exit 1; }
    deb=$(echo "$scratch"/papyrodesk-shares_*_*.deb)
    [ -f "$deb" ] || { say "no package was built"; exit 1; }

    # The collection as a user installs it from its tarball (COLLECTIONS, or
    # built here), and the project's playbook beside it, where Ansible finds it.
    mkdir "$scratch/play"
    cp "$source_dir/deploy/ansible/site.yml" "$scratch/play/"
    if [ -n "${2:-}" ]; then
        cp -a "$2" "$scratch/play/collections" || exit 1
    else
        "$fleet_dir/../role/collection.sh" "$source_dir" "$scratch/collection" || exit 1
        mv "$scratch/collection/collections" "$scratch/play/collections"
    fi

    ssh-keygen -q -t ed25519 -N '' -C fleet-test -f "$scratch/id_ed25519" || exit 1
    : >"$scratch/known_hosts"
    : >"$scratch/ssh_config"
}

# Starts a host: HOST RELEASE BECOME [capless], where BECOME is how admin
# becomes root: "nopassword" (sudo), "password" (sudo with admin's password)
# or "su". A capless host's sshd, and so all it starts, runs without
# CAP_SYS_ADMIN, as in most containers.
start_host() {
    local host=$1 release=$2 sudo=$3 caps=${4:-} root tries child sshd=/usr/sbin/sshd
    root=$scratch/hosts/$host
    mkdir -p "$root" && chmod 755 "$scratch/hosts" "$root"
    tar -C "$root" -xf "$(base_of "$release")" || { say "cannot unpack $host"; return 1; }
    ssh-keygen -q -t ed25519 -N '' -C "$host" -f "$root/etc/ssh/ssh_host_ed25519_key" || return 1
    echo "$host $(cut -d' ' -f1-2 "$root/etc/ssh/ssh_host_ed25519_key.pub")" >>"$scratch/known_hosts"
    # Logged into as an administrator does: a user of its own, root through
    # sudo or su, as $3 says.
    chroot "$root" useradd --create-home --shell /bin/bash admin || { say "cannot add admin to $host"; return 1; }
    install -d -m 700 -o "$(chroot "$root" id -u admin)" -g "$(chroot "$root" id -g admin)" "$root/home/admin/.ssh"
    install -m 600 -o "$(chroot "$root" id -u admin)" -g "$(chroot "$root" id -g admin)" \
        "$scratch/id_ed25519.pub" "$root/home/admin/.ssh/authorized_keys"
    case $sudo in
    password)
        echo "admin:$become_password" | chroot "$root" chpasswd || return 1
        echo 'admin ALL=(ALL:ALL) ALL' >"$root/etc/sudoers.d/admin"
        ;;
    su)
        # No sudo at all: root's own password, through su.
        chroot "$root" usermod --password '*' admin || return 1
        echo "root:$become_password" | chroot "$root" chpasswd || return 1
        ;;
    *)
        # No password, but not a locked account, which sshd would refuse.
        chroot "$root" usermod --password '*' admin || return 1
        echo 'admin ALL=(ALL:ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/admin"
        ;;
    esac
    [ ! -e "$root/etc/sudoers.d/admin" ] || chmod 440 "$root/etc/sudoers.d/admin"
    printf 'UsePAM no\nLogLevel ERROR\nHostKey /etc/ssh/ssh_host_ed25519_key\n' \
        >"$root/etc/ssh/sshd_config.d/fleet-test.conf"

    setsid unshare --mount --net --pid --fork --propagation private -- \
        "$hosts_lib" --host-init "$root" "$(repo_of "$release")" "$scratch/$host.ready" \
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
        return 1
    fi
    init_pid[$host]=${child%% *}
    [ "$caps" != capless ] || sshd="/usr/bin/setpriv --bounding-set -sys_admin --inh-caps -sys_admin /usr/sbin/sshd"

    cat >>"$scratch/ssh_config" <<EOF
Host $host
    User admin
    IdentityFile $scratch/id_ed25519
    IdentitiesOnly yes
    UserKnownHostsFile $scratch/known_hosts
    StrictHostKeyChecking yes
    ProxyCommand nsenter --target ${init_pid[$host]} --mount --net --pid --root --wd -- $sshd -i

EOF
}

apt_in() {
    local host=$1
    shift
    in_host "$host" env DEBIAN_FRONTEND=noninteractive apt-get install -q -y \
        --no-install-recommends "$@" >>"$scratch/$host.log" 2>&1 || { say "cannot install $* on $host"; exit 1; }
}

# The inventory of the hosts named, logged into as admin, with the package.
write_inventory() {
    {
        echo "[papyrodesk]"
        printf '%s\n' "$@"
        echo
        echo "[papyrodesk:vars]"
        echo "ansible_ssh_common_args=-F $scratch/ssh_config"
        echo "ansible_python_interpreter=/usr/bin/python3"
        echo "papyrodesk_shares_deb=$deb"
    } >"$scratch/inventory.ini"
}

# Runs the play; what it printed in $scratch/NAME.log, its results as JSON
# in $scratch/NAME.json.
play() {
    local name=$1 start
    shift
    start=$(date +%s%N)
    # The settings the project ships, as administrators get them.
    ANSIBLE_CONFIG=$source_dir/deploy/ansible/ansible.cfg ANSIBLE_HOME=$scratch/ansible ANSIBLE_LOCAL_TEMP=$scratch/ansible/tmp \
        ANSIBLE_SSH_CONTROL_PATH_DIR=$scratch/ansible/cp \
        ANSIBLE_FORKS=${forks:-10} ANSIBLE_RETRY_FILES_ENABLED=false ANSIBLE_NOCOLOR=true \
        ANSIBLE_CALLBACK_PLUGINS=$fleet_dir/callback_plugins ANSIBLE_CALLBACKS_ENABLED=fleet_record \
        FLEET_RECORD=$scratch/$name.json ANSIBLE_COLLECTIONS_PATH=$scratch/play/collections \
        ansible-playbook -i "$scratch/inventory.ini" "${playbook:-$scratch/play/site.yml}" "$@" \
        >"$scratch/$name.log" 2>&1
    play_ms=$((($(date +%s%N) - start) / 1000000))
    say "$name: the play took $play_ms ms"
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

# A task's result on one host: "changed", "ok", "failed: MESSAGE", "skipped"
# or "absent". TASK may name several tasks, between "|": the last that ran.
task_result() {
    python3 - "$scratch/$1.json" "$2" "$3" <<'EOF'
import json, sys
try:
    tasks = json.load(open(sys.argv[1]))["tasks"]
except (OSError, ValueError):
    tasks = []
names = sys.argv[3].split("|")
mine = [t for t in tasks if t["host"] == sys.argv[2] and any(t["task"].endswith(n) for n in names)]
ran = [t for t in mine if t["status"] != "skipped"]
for task in (ran or mine)[-1:]:
    if task["status"] == "failed":
        print("failed: " + task["msg"])
    else:
        print("changed" if task["changed"] else task["status"])
if not mine:
    print("absent")
EOF
}

# Ends the hosts, and holds the machine to what it was before them.
hosts_finish() {
    teardown
    trap - EXIT
    [ "$(machine_state)" = "$machine_before" ] || fail "the machine's dpkg database, /etc/samba or /var/papyrodesk changed"
}
