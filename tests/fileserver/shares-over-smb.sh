#!/bin/bash
# Proves the four shares with the real file server: runs the program as built
# for /etc/samba/smb.conf, then has testparm read the result, smbd serve it and
# a guest smbclient browse the shares and write to each of them.
#
# Usage: shares-over-smb.sh CASE PROGRAM
#   CASE is one of:
#     stock            Debian's stock configuration, one run
#     second-run       the same, run twice (every section then stands twice)
#     unfinished-line  the configuration's last line has no line feed
#     continued-line   its last line, with a CRLF end, carries on into the
#                      next one; the section it is in must read as before
#     running-server   smbd is already running when the program runs: new
#                      connections must see the shares with no reload
#     other-client     the stock configuration, and a client that is not
#                      Samba's own (other-client.py, python3-impacket) as a
#                      guest and anonymously over SMB 2.0.2, 2.1 and 3.0, and
#                      as a guest that requires signing, which is refused
#     slow-sync        smbd is already running, and the run's sync of the
#                      file takes twenty seconds, as on a slow disk: a new session,
#                      which reads the configuration, lists the shares while
#                      the run is still in that sync, and a reload is told
#     module-reload    smbd is already running and a client holds a session
#                      open when the role's module appends: the server it
#                      tells to read its configuration again serves the
#                      shares on that session too
#     accounts         the stock configuration, the folders and a client
#                      account as the role's module makes them (group
#                      papyrodesk, 2770): clients that require signing
#                      (smbclient and impacket) log in with the account and
#                      put, get and delete in all four shares, the document
#                      service's group reads, changes, moves and deletes what
#                      they wrote (a folder with a file in it too), a
#                      guest that requires signing is refused; a second run
#                      of the module changes nothing, and its absent state
#                      takes the account off; check runs of both, the second
#                      with a session of the account open, leave the host as
#                      it was and say what the real runs then do
#
# Everything happens in private namespaces: /etc/samba and /var are tmpfs
# there, the network has loopback only, and every process goes with the PID
# namespace when the case ends. Nothing on the host changes.
#
# Exit status: 0 passed, 1 failed, 77 skipped (never under CI=true).
set -uo pipefail

readonly port=4445
readonly stock_conf=/usr/share/samba/smb.conf

script_name="shares-over-smb"
# shellcheck source=../report.sh
source "$(dirname "${BASH_SOURCE[0]}")/../report.sh"

outside() {
    local case=$1 program=$2
    declare -F "case_${case//-/_}" >/dev/null || { say "unknown case: $case"; exit 1; }
    [ -x "$program" ] || { say "no program at $program"; exit 1; }

    local tool
    for tool in smbd smbclient testparm unshare ip timeout setsid; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    if [ "$case" = other-client ] || [ "$case" = accounts ]; then
        /usr/bin/python3 -c 'import impacket' 2>/dev/null || skip "python3-impacket is not installed"
    fi
    if [ "$case" = accounts ] || [ "$case" = module-reload ]; then
        /usr/bin/python3 -c 'import ansible.module_utils.basic' 2>/dev/null || skip "ansible is not installed"
    fi
    if [ "$case" = slow-sync ]; then
        command -v strace >/dev/null || skip "strace is not installed"
    fi
    if [ "$case" = accounts ]; then
        for tool in pdbedit smbpasswd smbstatus useradd setpriv mkfifo pkill; do
            command -v "$tool" >/dev/null || skip "$tool is not installed"
        done
    fi
    [ -f "$stock_conf" ] || skip "$stock_conf is missing (samba-common)"
    [ -d /etc/samba ] || skip "/etc/samba is missing (samba)"
    unshare --mount --net --pid --fork true 2>/dev/null ||
        skip "cannot make mount, network and PID namespaces here (needs root)"

    scratch=$(mktemp -d "${TMPDIR:-/tmp}/shares-over-smb.XXXXXX") || exit 1
    trap 'rm -rf "$scratch"' EXIT
    chmod 755 "$scratch"

    # The PID namespace ends every process in it, smbd included, once the
    # inside script returns; timeout bounds the case as a whole. A case still
    # running near that bound shows what it waits for.
    (
        sleep 200 >/dev/null 2>&1
        say "$case still runs after 200 s; its processes:"
        # shellcheck disable=SC2009 # the tree, with each one's age and arguments
        ps -e --forest -o pid=,etimes=,args= | grep -A 40 -F -- "--inside $case" | grep -vF "grep " >&2
    ) &
    local watchdog=$! status
    timeout --kill-after=10 240 \
        unshare --mount --net --pid --fork --mount-proc --propagation private \
        "$0" --inside "$case" "$(realpath "$program")" "$scratch"
    status=$?
    kill "$watchdog" 2>/dev/null
    wait "$watchdog" 2>/dev/null
    return "$status"
}

# Samba's own client against the test's server; a line at a time, so that a
# session kept open can be read as it goes.
client() {
    timeout "${client_limit:-30}" stdbuf --output=L \
        smbclient --configfile=/dev/null --no-pass --port="$port" "$@" 2>&1
}

check_testparm() {
    local conf=$1 share param want got
    local -A expected=([browseable]=Yes ["guest ok"]=Yes ["read only"]=No)
    if ! testparm -s "$conf" >/dev/null 2>"$scratch/testparm.err" ||
        grep -qi 'unknown parameter' "$scratch/testparm.err"; then
        fail "testparm does not load $conf cleanly: $(cat "$scratch/testparm.err")"
    fi
    for share in "${shares[@]}"; do
        expected[path]=$(folder_of "$share")
        for param in path browseable "read only" "guest ok"; do
            want=${expected[$param]}
            got=$(testparm -s --section-name="$share" --parameter-name="$param" "$conf" 2>/dev/null)
            [ "$got" = "$want" ] || fail "testparm: [$share] $param is '$got', not '$want'"
        done
    done
    # The share parameters must stay in their own sections: in [global] they
    # would become the defaults of every share on the server.
    local -A global=([path]="" ["guest ok"]=No ["read only"]=Yes)
    for param in path "guest ok" "read only"; do
        got=$(testparm -s --section-name=global --parameter-name="$param" "$conf" 2>/dev/null)
        [ "$got" = "${global[$param]}" ] || fail "testparm: [global] $param is '$got', not '${global[$param]}'"
    done
}

start_smbd() {
    local conf=$1 i
    # A session of its own: smbd signals its whole process group as it stops.
    setsid timeout 180 smbd --foreground --no-process-group --debug-stdout \
        --configfile="$conf" </dev/null >"$scratch/smbd.out" 2>&1 &
    smbd_pid=$!
    for ((i = 0; i < 100; i++)); do
        client -L 127.0.0.1 >/dev/null && return 0
        kill -0 "$smbd_pid" 2>/dev/null || break
        sleep 0.1
    done
    fail "smbd did not come up: $(tail -n 20 "$scratch/smbd.out")"
    return 1
}

stop_smbd() {
    local i
    kill -TERM "$smbd_pid" 2>/dev/null
    for ((i = 0; i < 50; i++)); do
        kill -0 "$smbd_pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$smbd_pid" 2>/dev/null
}

check_listing() {
    local listing share
    listing=$(client --grepable -L 127.0.0.1)
    for share in "${shares[@]}"; do
        grep -qxF "Disk|$share|" <<<"$listing" ||
            fail "a guest's share list lacks $share: $listing"
    done
}

check_guest_writes() {
    local share folder name=guest-probe.bin
    head -c 65536 /dev/urandom >"$scratch/payload"
    for share in "${shares[@]}"; do
        folder=$(folder_of "$share")
        rm -f "$scratch/back"
        client "//127.0.0.1/$share" -c "put $scratch/payload $name" >"$scratch/client.out" ||
            fail "a guest cannot put a file in $share: $(cat "$scratch/client.out")"
        cmp -s "$scratch/payload" "$folder/$name" ||
            fail "what a guest put in $share is not in $folder/$name byte for byte"
        client "//127.0.0.1/$share" -c "get $name $scratch/back" >"$scratch/client.out" ||
            fail "a guest cannot get the file back from $share: $(cat "$scratch/client.out")"
        cmp -s "$scratch/payload" "$scratch/back" ||
            fail "what a guest got back from $share differs from what it put"
        client "//127.0.0.1/$share" -c "del $name" >"$scratch/client.out" ||
            fail "a guest cannot delete the file in $share: $(cat "$scratch/client.out")"
        [ ! -e "$folder/$name" ] || fail "the file a guest deleted in $share is still in $folder"
    done
}

# This test's own server settings, in a [global] of their own after the
# stock sections; $1 is what ends their last line.
settings() {
    printf '[global]\n   interfaces = lo\n   bind interfaces only = yes\n   smb ports = %s\n' "$port"
    printf '   disable netbios = yes\n   load printers = no\n   printing = bsd\n'
    printf '   printcap name = /dev/null\n   disable spoolss = yes\n'
    local dir
    for dir in lock state cache; do
        printf '   %s directory = %s/%s\n' "$dir" "$scratch" "$dir"
    done
    printf '   pid directory = %s/run\n   private dir = %s/private\n' "$scratch" "$scratch"
    printf '   ncalrpc dir = %s/ncalrpc\n   log file = %s/log/smbd.log%b' "$scratch" "$scratch" "$1"
}

# The cases: each shapes the configuration before the run, and may set runs,
# server_first (smbd runs before the program does) and check_after.
case_stock() { settings '\n' >>"$conf"; }
case_second_run() {
    settings '\n' >>"$conf"
    runs=2
}
case_unfinished_line() { settings '' >>"$conf"; }
case_other_client() {
    settings '\n' >>"$conf"
    check_served=check_other_client
}
check_other_client() {
    local said
    said=$(timeout 120 /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/other-client.py" \
        "$port" "${shares[@]}" 2>&1) || fail "another client: $said"
    say "another client: ${said##*$'\n'}"
    # Samba's own client, made to require signing, is refused as a guest too.
    local share
    for share in "${shares[@]}"; do
        if said=$(client --client-protection=sign "//127.0.0.1/$share" -c ls); then
            fail "smbclient requiring signing reached $share as a guest"
        fi
    done
    say "smbclient requiring signing, as a guest: ${said##*$'\n'}"
    # SMB 1 is not spoken at all by the stock settings.
    if said=$(client --option='client min protocol=NT1' -m NT1 -L 127.0.0.1); then
        fail "an SMB 1 client listed the shares"
    fi
    say "an SMB 1 client: ${said##*$'\n'}"
}

# The role's module, as a play runs it on the host: $1 is the state, the rest
# its arguments as JSON members; prints the module's result. From the
# collection as ansible-galaxy installed it (PAPYRODESK_COLLECTIONS, the
# directory that holds ansible_collections), or else the tree's.
collections=${PAPYRODESK_COLLECTIONS:-$(dirname "$(realpath "${BASH_SOURCE[0]}")")/../../deploy/ansible/collections}
module=$collections/ansible_collections/papyrodesk/shares/plugins/modules/papyrodesk_shares.py
account_module=$collections/ansible_collections/papyrodesk/shares/plugins/modules/accounts.py
readonly collections module account_module
# A password over two of MD4's blocks, not all ASCII: the module's own hash of
# it must be the server's, or a second run would change it again.
readonly account=clerk account_password='Signed&Sealed 42, as the vault keeps it: ü€'
run_module() {
    local state=$1
    shift
    python3 -c 'import json, sys
print(json.dumps({"ANSIBLE_MODULE_ARGS": dict(json.loads(sys.argv[1]), state=sys.argv[2],
      sections=open(sys.argv[3]).read())}))' "{$(IFS=,; echo "$*")}" "$state" "$shares_file" >"$scratch/args.json"
    PYTHONPATH=$collections /usr/bin/python3 "$module" "$scratch/args.json"
}
# The accounts module, as the role's action plugin calls it: $1 the state, $2
# the account's password, whose NT hash the controller works out, in its
# place; $3 the account's name, $account by default. In check mode where
# check_mode=true.
run_accounts() {
    PYTHONPATH=$collections python3 -c 'import json, sys
from ansible_collections.papyrodesk.shares.plugins.plugin_utils.accounts import nt_hash
print(json.dumps({"ANSIBLE_MODULE_ARGS": {"state": sys.argv[1], "group": "papyrodesk",
      "accounts": [{"name": sys.argv[2], "password": nt_hash(sys.argv[3])}],
      "sections": open(sys.argv[4]).read(), "_ansible_check_mode": sys.argv[5] == "true"}}))' \
        "$1" "${3:-$account}" "$2" "$shares_file" "${check_mode:-false}" >"$scratch/args.json"
    PYTHONPATH=$collections /usr/bin/python3 "$account_module" "$scratch/args.json"
}
# What the accounts module may touch on the host: users, groups and their
# passwords, the server's password database, the sessions it serves, the
# server's settings, the folders and what is in them (with owners and modes),
# and the role's lock.
host_state() {
    cat /etc/passwd /etc/group /etc/shadow /etc/gshadow
    pdbedit -L -w 2>&1
    timeout 30 smbstatus --processes --json 2>&1 | python3 -c 'import json, sys
sessions = json.load(sys.stdin).get("sessions", {}).values()
print(sorted((s["server_id"]["pid"], s["uid"], s["username"]) for s in sessions))'
    find /etc/samba /var/papyrodesk /run/lock/papyrodesk-shares-role.lock -printf '%p %y %m %u %g %s %T@\n' 2>&1 | sort
    find /etc/samba -type f -exec cat {} +
}
# A check run of the accounts module, $@ as run_accounts takes them, which
# must leave the host as it was; what it says in $checked.
check_run() {
    host_state >"$scratch/state-before"
    checked=$(check_mode=true run_accounts "$@") || fail "the accounts module's check run failed: $checked"
    host_state >"$scratch/state-after"
    diff "$scratch/state-before" "$scratch/state-after" >&2 || fail "the accounts module's check run changed the host"
}
# What a result says of the fields a check run must agree on with the real one.
reported() {
    python3 -c 'import json, sys
said = json.loads(sys.argv[1])
print(json.dumps({key: said.get(key) for key in ["changed", "accounts", "account_settings", "unlisted", "failed"]}))' "$1"
}
# As an administrator's own account, in the server's database, whose Unix
# user has gone since: the entry is someone's.
orphan_entry() {
    useradd --system --no-create-home "$1" && printf '%s\n%s\n' "$2" "$2" | smbpasswd -s -a "$1" >/dev/null &&
        userdel "$1"
}
case_accounts() {
    settings '\n' >>"$conf"
    cp "$conf" "$scratch/conf-before"
    # The host's users and groups, as useradd changes them, stay in this namespace.
    if ! groupadd papyrodesk || ! useradd --system --no-create-home --gid papyrodesk docsvc; then
        fail "cannot make the document service's group and user"
    fi
    check_served=check_accounts
}
check_accounts() {
    local said share folder name=account-probe.bin hash long_password
    said=$(run_module present '"stage": "shares"' '"group": "papyrodesk"' '"mode": "2770"' \
        "\"account_names\": [\"$account\"]") || fail "the module failed to make the folders: $said"
    # Made with another password first: the second run gives it the one the
    # clients use, as a changed password in the vault does. The first run
    # alone makes it right.
    # That one: 200 euro signs, 600 bytes of UTF-8 and 400 of the UTF-16 the
    # hash is of, past what smbpasswd takes and past 127 characters.
    long_password=$(printf '€%.0s' {1..200})
    local checked
    check_run present "$long_password"
    said=$(run_accounts present "$long_password") || fail "the accounts module failed: $said"
    [ "$(reported "$checked")" = "$(reported "$said")" ] ||
        fail "the check run said $(reported "$checked"), the real run $(reported "$said")"
    [[ $said == *'"changed": true'* ]] || fail "the accounts module made no account: $said"
    client --client-protection=sign -U "$account%$long_password" "//127.0.0.1/${shares[0]}" -c ls \
        >"$scratch/client.out" || fail "$account cannot log in with a 200-character password: $(cat "$scratch/client.out")"
    # A system user, below the first UID Debian leaves to people.
    [ "$(id -u "$account")" -lt 1000 ] ||
        fail "$account is not a system user: $(id "$account")"
    # The server's own minimum, which importing a hash does not check: the
    # look tells the controller, which holds the passwords to it.
    pdbedit -P "min password length" -C 60 >/dev/null || fail "cannot set the server's min password length"
    said=$(run_module present '"stage": "look"' '"group": "papyrodesk"' '"make_folders": false' \
        '"packages": ["samba"]' "\"account_names\": [\"$account\"]") || fail "the look failed: $said"
    [[ $said == *'"min_password_length": 60'* ]] || fail "the look does not say the server's minimum: $said"
    pdbedit -P "min password length" -C 5 >/dev/null || fail "cannot set the server's min password length back"
    # Names that are another's to the server, which compares them without
    # regard to case: refused before any account is made.
    orphan_entry carol 'Carol-s-own 1' || fail "cannot make an entry without a user"
    local taken
    for taken in Carol:"the server's password database has an entry carol already" \
        DocSvc:"the host has a user docsvc already" Nobody:"Nobody is the server's guest account" \
        NOBODY:"NOBODY is the server's guest account" Root:"the host has a user root already"; do
        if said=$(run_accounts present "$account_password" "${taken%%:*}"); then
            fail "${taken%%:*} was taken: $said"
        fi
        [[ $said == *"${taken#*:}"* ]] || fail "${taken%%:*} is not refused as it should be: $said"
        ! getent passwd "${taken%%:*}" >/dev/null || fail "${taken%%:*} was made a user"
    done
    [ "$(pdbedit -L -w -u carol 2>/dev/null | cut -d: -f4)" = "$(PYTHONPATH=$collections python3 -c 'import sys
from ansible_collections.papyrodesk.shares.plugins.plugin_utils.accounts import nt_hash
print(nt_hash(sys.argv[1]))' 'Carol-s-own 1')" ] || fail "the entry carol was changed"
    id -nG "$account" | grep -qw papyrodesk || fail "$account is not in the folders' group: $(id "$account")"
    [ "$(getent passwd "$account" | cut -d: -f7)" = /usr/sbin/nologin ] || fail "$account has a login shell"
    # A login shell given to it since is taken away again.
    usermod --shell /bin/sh "$account" || fail "cannot give $account a shell"
    said=$(run_accounts present "$account_password") || fail "the accounts module failed: $said"
    [[ $said == *'"changed": true'* ]] || fail "the accounts module did not change the account's password: $said"
    [ "$(getent passwd "$account" | cut -d: -f7)" = /usr/sbin/nologin ] || fail "$account keeps the shell given since"
    hash=$(PYTHONPATH=$collections python3 -c 'import sys
from ansible_collections.papyrodesk.shares.plugins.plugin_utils.accounts import nt_hash
print(nt_hash(sys.argv[1]))' "$account_password")
    [[ $said != *"$hash"* ]] || fail "the accounts module's result shows the NT hash"
    said=$(run_accounts present "$account_password") || fail "the accounts module failed again: $said"
    [[ $said == *'"changed": false'* ]] || fail "a second run of the accounts module changed something: $said"
    # An account the server was told to refuse is enabled again.
    smbpasswd -d "$account" >/dev/null || fail "cannot disable $account"
    said=$(run_accounts present "$account_password") || fail "the accounts module failed: $said"
    [[ $said == *'"changed": true'* ]] || fail "the accounts module left $account disabled: $said"

    head -c 65536 /dev/urandom >"$scratch/payload"
    for share in "${shares[@]}"; do
        folder=$(folder_of "$share")
        [ "$(stat -c %U:%G:%a "$folder")" = nobody:papyrodesk:2770 ] ||
            fail "$folder is $(stat -c %U:%G:%a "$folder"), not nobody:papyrodesk:2770"
        client --client-protection=sign -U "$account%$account_password" "//127.0.0.1/$share" \
            -c "put $scratch/payload $name" >"$scratch/client.out" ||
            fail "$account, signing, cannot put a file in $share: $(cat "$scratch/client.out")"
        # What the client wrote is the document service's to read and move.
        # shellcheck disable=SC2016 # expanded by the service's shell
        setpriv --reuid docsvc --regid papyrodesk --init-groups sh -c \
            'cmp -s "$1" "$2/$3" && mv "$2/$3" "$2/$3.moved" && mv "$2/$3.moved" "$2/$3"' \
            sh "$scratch/payload" "$folder" "$name" ||
            fail "the document service cannot read and move what $account put in $share ($(stat -c %U:%G:%a "$folder/$name"))"
        rm -f "$scratch/back"
        client --client-protection=sign -U "$account%$account_password" "//127.0.0.1/$share" \
            -c "get $name $scratch/back; del $name" >"$scratch/client.out" ||
            fail "$account, signing, cannot get and delete in $share: $(cat "$scratch/client.out")"
        cmp -s "$scratch/payload" "$scratch/back" || fail "what $account got back from $share differs"
        [ ! -e "$folder/$name" ] || fail "the file $account deleted in $share is still in $folder"
        # What it makes there, a folder with a file in it among them, the
        # service changes, moves and deletes: the account's own settings
        # leave it to the folders' group.
        client --client-protection=sign -U "$account%$account_password" "//127.0.0.1/$share" \
            -c "put $scratch/payload $name; mkdir made; put $scratch/payload made\\$name" >"$scratch/client.out" ||
            fail "$account, signing, cannot make a folder with a file in $share: $(cat "$scratch/client.out")"
        # shellcheck disable=SC2016 # expanded by the service's shell
        setpriv --reuid docsvc --regid papyrodesk --init-groups sh -c \
            'echo changed >>"$1/$2" && echo changed >>"$1/made/$2" && mv "$1/made" "$1/moved" &&
             rm "$1/moved/$2" "$1/$2" && rmdir "$1/moved"' sh "$folder" "$name" ||
            fail "the document service cannot change, move and delete what $account made in $share ($(stat -c '%n %U:%G:%a' "$folder/$name" "$folder/made" "$folder/moved" "$folder/moved/$name" 2>&1 | tr '\n' ' '))"
        if said=$(client --client-protection=sign "//127.0.0.1/$share" -c ls); then
            fail "smbclient requiring signing reached $share as a guest"
        fi
    done
    said=$(timeout 120 /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/other-client.py" \
        --account "$account" "$account_password" "$port" "${shares[@]}" 2>&1) || fail "another client: $said"
    say "another client, signing: ${said##*$'\n'}"

    # A module killed while pdbedit reads the hash leaves it in no file.
    check_killed_import
    # A session open as the account when it is taken off: it ends, and
    # writes nothing as the account's UID afterwards.
    local uid session_pid
    uid=$(id -u "$account")
    mkfifo "$scratch/session.in"
    client --client-protection=sign -U "$account%$account_password" "//127.0.0.1/${shares[0]}" \
        <"$scratch/session.in" >"$scratch/session.out" 2>&1 &
    session_pid=$!
    exec 7>"$scratch/session.in"
    echo "put $scratch/payload before-removal.bin" >&7
    # Half a minute at most, for a loaded machine.
    for ((i = 0; i < 300; i++)); do
        [ -e "$(folder_of "${shares[0]}")/before-removal.bin" ] && break
        sleep 0.1
    done
    [ -e "$(folder_of "${shares[0]}")/before-removal.bin" ] || fail "the open session wrote nothing: $(cat "$scratch/session.out")"
    timeout 30 smbstatus --processes --json | grep -qF "\"uid\": $uid" ||
        fail "smbstatus does not show the session: $(smbstatus --processes --json)"
    # A check run of the removal ends no session and gives nothing away.
    check_run absent "$account_password"
    said=$(run_accounts absent "$account_password") || fail "the accounts module failed to take the account off: $said"
    [ "$(reported "$checked")" = "$(reported "$said")" ] ||
        fail "the check run of the removal said $(reported "$checked"), the real run $(reported "$said")"
    [[ $said == *'"changed": true'* ]] || fail "the accounts module took no account off: $said"
    [ ! -e "/etc/samba/papyrodesk-shares/$account.conf" ] || fail "the settings of $account taken off are left"
    echo "put $scratch/payload after-removal.bin" >&7
    exec 7>&-
    wait "$session_pid"
    [ ! -e "$(folder_of "${shares[0]}")/after-removal.bin" ] ||
        fail "the session open during the removal wrote after it: $(cat "$scratch/session.out")"
    said=$(find /var/papyrodesk -uid "$uid")
    [ -z "$said" ] || fail "files of the account taken off keep its UID $uid: $said"
    [ "$(stat -c %U "$(folder_of "${shares[0]}")/before-removal.bin")" = nobody ] ||
        fail "the file the session wrote is not the folder owner's"
    ! getent passwd "$account" >/dev/null || fail "$account is still a user of the host"
    ! pdbedit -L -u "$account" >/dev/null 2>&1 || fail "$account is still in the server's password database"
    if said=$(client --client-protection=sign -U "$account%$account_password" "//127.0.0.1/${shares[0]}" -c ls); then
        fail "$account logged in after it was taken off"
    fi
    # The shares taken off with an account the role made and no list names:
    # the account stays, enabled, and is named; the file is as before the
    # shares, and every account's settings go.
    said=$(run_accounts present "$account_password" keeper) || fail "the accounts module failed: $said"
    said=$(run_module absent '"stage": "shares"') || fail "the module failed to take the shares off: $said"
    [[ $said == *"the account keeper, which this role made, is in neither"* ]] ||
        fail "taking the shares off does not name the account it leaves: $said"
    cmp -s "$conf" "$scratch/conf-before" || fail "the shares taken off leave $conf other than it was before them"
    [ ! -e /etc/samba/papyrodesk-shares ] || fail "the accounts' settings are left: $(ls /etc/samba/papyrodesk-shares)"
    pdbedit -L -u keeper >/dev/null 2>&1 || fail "the account keeper was taken off with the shares"
}
# The accounts module killed while pdbedit reads the account's line, and a
# search for the NT hash in every file it could have left.
check_killed_import() {
    local hash fake=$scratch/fake-sbin i
    hash=$(PYTHONPATH=$collections python3 -c 'import sys
from ansible_collections.papyrodesk.shares.plugins.plugin_utils.accounts import nt_hash
print(nt_hash(sys.argv[1]))' 'a new one, never taken')
    mkdir -p "$fake"
    # shellcheck disable=SC2016 # expanded by the fake's own shell
    printf '#!/bin/sh\n[ "$1" = -i ] && { echo $$ >%s/import.pid; exec sleep 60; }\nexec %s "$@"\n' \
        "$scratch" "$(command -v pdbedit)" >"$fake/pdbedit"
    chmod 755 "$fake/pdbedit"
    rm -f "$scratch/import.pid"
    touch "$scratch/before-kill"
    PATH=$fake:$PATH run_accounts present 'a new one, never taken' >/dev/null 2>&1 &
    local module_pid=$!
    # Half a minute at most, for a loaded machine.
    for ((i = 0; i < 300; i++)); do
        [ -s "$scratch/import.pid" ] && break
        sleep 0.1
    done
    [ -s "$scratch/import.pid" ] || fail "the module never ran pdbedit -i"
    pkill -KILL -P "$module_pid" 2>/dev/null
    kill -KILL "$module_pid" "$(cat "$scratch/import.pid")" 2>/dev/null
    wait "$module_pid" 2>/dev/null
    # Every plain file written since, where a module or pdbedit could write
    # one; on no other file system (a chroot's /proc, say) and no FIFO,
    # which would hold the search up. The modules' arguments, this case's
    # and those of another run of it at the same time, hold the hash.
    said=$(timeout 60 find /tmp /var/tmp /root /etc/samba /var/lib/samba -xdev -type f -newer "$scratch/before-kill" \
        ! -path "$(dirname "$scratch")/shares-over-smb.*/args.json" -exec grep -lF "$hash" {} + 2>/dev/null)
    [ -z "$said" ] || fail "a killed module left the NT hash in: $said"
}
case_running_server() {
    settings '\n' >>"$conf"
    server_first=true
}
case_slow_sync() {
    settings '\n' >>"$conf"
    server_first=true
    appender=append_with_slow_sync
}
# The run's lease keeps every open of the file waiting, smbd's too, but not
# while the disk syncs: a new session, set up as the run's sync of the file
# is held for seconds, comes through before the run is done.
append_with_slow_sync() {
    local run listing said i
    strace -f -qq -o "$scratch/trace" -e inject=fsync:delay_enter=20000000:when=1 \
        "$program" </dev/null >"$scratch/out" 2>&1 &
    run=$!
    for ((i = 0; i < 100; i++)); do
        grep -q 'fsync(' "$scratch/trace" 2>/dev/null && break
        sleep 0.05
    done
    grep -q 'fsync(' "$scratch/trace" || fail "the run never came to its sync"
    listing=$(client --grepable -L 127.0.0.1) || fail "a new session failed beside the run's sync: $listing"
    kill -0 "$run" 2>/dev/null || fail "a new session came through only after the run"
    grep -qxF "Disk|${shares[0]}|" <<<"$listing" || fail "the new session's list lacks ${shares[0]}: $listing"
    # smbcontrol reads the configuration too before it tells smbd.
    said=$(timeout 15 smbcontrol --configfile="$conf" smbd reload-config 2>&1) ||
        fail "a reload failed beside the run's sync: $said"
    kill -0 "$run" 2>/dev/null || fail "a reload came through only after the run"
    wait "$run" || fail "the program failed: $(cat "$scratch/out")"
}
# The module runs the program from where the package puts it.
case_module_reload() {
    settings '\n' >>"$conf"
    server_first=true
    appender=append_by_module
}
append_by_module() {
    local said orders session share i
    mkfifo "$scratch/orders" || { fail "cannot make a fifo"; return 1; }
    # A guest's session, its orders through the fifo: open from before the
    # module runs until the last order.
    client_limit=60 client //127.0.0.1/IPC\$ <"$scratch/orders" >"$scratch/session.out" &
    session=$!
    exec {orders}>"$scratch/orders"
    echo "tcon ${shares[0]}" >&"$orders"
    for ((i = 0; i < 100; i++)); do
        grep -q "tcon failed" "$scratch/session.out" && break
        sleep 0.1
    done
    grep -q "tcon failed: NT_STATUS_BAD_NETWORK_NAME" "$scratch/session.out" ||
        fail "the session did not come up, or found ${shares[0]} before the run: $(cat "$scratch/session.out")"
    said=$(run_module present '"stage": "shares"') || fail "the module failed: $said"
    [[ $said == *'"reloaded": true'* ]] || fail "the module did not tell smbd: $said"
    # smbd passes the order on to the process that serves the session, which
    # takes it up between requests: a few tries.
    for share in "${shares[@]}"; do
        for ((i = 0; i < 20; i++)); do
            echo "tcon \"$share\"" >&"$orders"
            sleep 0.2
            grep -qF "tcon to $share successful" "$scratch/session.out" && break
        done
    done
    echo quit >&"$orders"
    exec {orders}>&-
    wait "$session"
    for share in "${shares[@]}"; do
        grep -qF "tcon to $share successful" "$scratch/session.out" ||
            fail "the session open before the run cannot reach $share: $(tail -n 3 "$scratch/session.out")"
    done
}
# A last line, with a CRLF end, that carries on into the next one: without a
# blank line after it, "[Entrada]" and what follows would become part of this
# comment and of this section, which must read as before.
case_continued_line() {
    settings '\n' >>"$conf"
    printf '[notes]\r\n   path = /srv/notes\r\n   comment = kept as it is \\\r\n' >>"$conf"
    notes_before=$(testparm -s --section-name=notes "$conf" 2>/dev/null)
    check_after=check_notes
}
check_notes() {
    local notes_after
    notes_after=$(testparm -s --section-name=notes "$conf" 2>/dev/null)
    if [ -z "$notes_before" ] || [ "$notes_after" != "$notes_before" ]; then
        fail "[notes] read '$notes_before' before the run and '$notes_after' after it"
    fi
}

inside() {
    local case=$1 program=$2
    scratch=$3
    conf=/etc/samba/smb.conf

    ip link set lo up || { say "cannot bring up loopback"; return 1; }
    if ! mount -t tmpfs -o mode=755 papyrodesk-etc /etc/samba ||
        ! mount -t tmpfs -o mode=755 papyrodesk-var /var; then
        say "cannot mount private /etc/samba and /var"
        return 1
    fi
    mkdir -m 1777 /var/tmp
    if [ "$case" = accounts ]; then
        if ! mkdir -p "$scratch/etc-upper" "$scratch/etc-work" ||
            ! mount -t overlay papyrodesk-etc-users \
                -o "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-work" /etc ||
            ! mount -t tmpfs -o mode=755 papyrodesk-etc /etc/samba; then
            say "cannot mount a private /etc"
            return 1
        fi
    fi
    if [ "$case" = module-reload ]; then
        if ! mkdir -p "$scratch/sbin-upper" "$scratch/sbin-work" ||
            ! mount -t overlay papyrodesk-sbin \
                -o "lowerdir=/usr/sbin,upperdir=$scratch/sbin-upper,workdir=$scratch/sbin-work" /usr/sbin ||
            ! cp "$program" /usr/sbin/papyrodesk-shares; then
            say "cannot put the program in a private /usr/sbin"
            return 1
        fi
    fi
    local share
    for share in "${shares[@]}"; do
        mkdir -p "$(folder_of "$share")"
        chmod 777 "$(folder_of "$share")"
    done
    mkdir -p "$scratch"/{lock,state,cache,run,private,ncalrpc,log}

    cp "$stock_conf" "$conf"
    runs=1 server_first=false check_after=: check_served=: appender=
    "case_${case//-/_}"

    if [ "$server_first" = true ]; then
        start_smbd "$conf" || return 1
    fi
    local run
    for ((run = 0; run < runs; run++)); do
        if [ -n "$appender" ]; then
            "$appender"
            continue
        fi
        "$program" </dev/null >"$scratch/out" 2>&1 || fail "the program failed: $(cat "$scratch/out")"
        [ ! -s "$scratch/out" ] || fail "the program printed: $(cat "$scratch/out")"
    done
    check_testparm "$conf"
    "$check_after"
    # A server already running was not told: a new connection reads the
    # changed file.
    if [ "$server_first" = true ] || start_smbd "$conf"; then
        check_listing
        check_guest_writes
        "$check_served"
    fi
    stop_smbd

    if [ "$failures" -gt 0 ]; then
        say "$case: $failures check(s) failed; the configuration was:"
        cat "$conf" >&2
        return 1
    fi
    say "$case: passed"
}

if [ "${1:-}" = --inside ]; then
    shift
    inside "$@"
else
    [ $# -eq 2 ] || { say "usage: shares-over-smb.sh CASE PROGRAM"; exit 1; }
    outside "$@"
fi
