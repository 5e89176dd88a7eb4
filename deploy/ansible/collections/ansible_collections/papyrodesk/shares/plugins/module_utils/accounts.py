# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
"""Accounts for clients that refuse guests: system users the role made, known
by their comment, in the folders' group, and in the server's password
database with the NT hash the controller worked out. The clear password
never comes to the host; the hash, which is as good as the password to an
SMB client, is in no result and reaches pdbedit through a descriptor that
dies with the call, never through a file.

Root acts here on folders that the document service's group may change at
any moment: whatever it changes there goes through descriptors, re-checked
at the moment of the change, and never leaves a folder's file system."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import ctypes
import errno
import fcntl
import grp
import json
import os
import pwd
import re
import shutil
import signal
import stat
import time

from ansible_collections.papyrodesk.shares.plugins.module_utils import paths
from ansible_collections.papyrodesk.shares.plugins.module_utils.server import dump, settings_of
from ansible_collections.papyrodesk.shares.plugins.module_utils.settings import put_settings, remove_settings

# How the accounts this role makes are known again: their comment.
ACCOUNT_MARK = "papyrodesk-shares client account"
NOLOGIN = "/usr/sbin/nologin"
# Where the server keeps its password database, as Debian's samba does.
PASSDB = "/var/lib/samba/private/passdb.tdb"


def role_made(user):
    return user is not None and user.pw_gecos == ACCOUNT_MARK


def user_named(name):
    try:
        return pwd.getpwnam(name)
    except KeyError:
        return None


def passdb_names(module):
    """The names in the server's password database, or [] where samba is not
    installed to say."""
    if shutil.which("pdbedit") is None:
        return []
    rc, out, _ = module.run_command(["pdbedit", "-L"])
    return [line.split(":", 1)[0] for line in out.splitlines() if ":" in line] if rc == 0 else []


def names_taken(module, names, guest_account=""):
    """Why each of `names` is someone else's, one line each: Samba compares
    user names without regard to case, so a user or an entry of the server's
    password database whose name differs only in case is the same account to
    it, and so is the server's guest account. A user the role made, and its
    entry, are the role's; an entry with no such user is someone's."""
    ours = {user.pw_name for user in pwd.getpwall() if role_made(user)}
    users = {user.pw_name.lower(): user.pw_name for user in pwd.getpwall() if user.pw_name not in ours}
    entries = {name.lower(): name for name in passdb_names(module) if name not in ours} if names else {}
    found = []
    for name in names:
        if guest_account and name.lower() == guest_account.lower():
            found.append("%s is the server's guest account" % name)
        elif name.lower() in users:
            found.append("the host has a user %s already that this role did not make" % users[name.lower()])
        elif name.lower() in entries:
            found.append("the server's password database has an entry %s already that this role "
                         "did not make" % entries[name.lower()])
    return found


def kept_names(listed, absent):
    """The accounts that have settings: those listed, and those the role made
    that are still there but no longer listed (they stay, with a warning),
    but not those being taken off."""
    made = {user.pw_name for user in pwd.getpwall() if role_made(user)}
    return sorted((set(listed) | made) - set(absent))


def in_passdb(module, name):
    """The account's NT hash and flags in the server's password database, or None."""
    rc, out, _ = module.run_command(["pdbedit", "-L", "-w", "-u", name])
    fields = out.strip().split(":")
    if rc != 0 or len(fields) < 5 or fields[0] != name:
        return None
    return fields[3].upper(), fields[4]


def give_hash(module, name, uid, nt_hash):
    """The account's entry in the server's password database, made or set to
    this NT hash and enabled, by importing one line in smbpasswd's format. The
    line is in memory only, read by pdbedit through a descriptor of a memory
    file that goes with the two processes: a file on disk would outlive a
    module killed meanwhile, and pdbedit's own option for a hash shows it to
    every user of the host in the process list."""
    line = os.memfd_create("papyrodesk-shares-account")
    try:
        os.write(line, ("%s:%d:%s:%s:[U          ]:LCT-%08X:\n"
                        % (name, uid, "X" * 32, nt_hash, int(time.time()))).encode())
        rc, out, err = module.run_command(["pdbedit", "-i", "smbpasswd:/proc/self/fd/%d" % line],
                                          pass_fds=(line,))
    finally:
        os.close(line)
    return rc, (err.strip() or out.strip()).replace(nt_hash, "*" * 32)


def described(name, user, entry, nt_hash, gid):
    """An account as a diff shows it: its user and its entry in the server's
    database, the hash only as whether it is the one listed."""
    if user is None:
        return "%s: no user" % name
    group = "in the folders' group" if user.pw_gid == gid or name in grp.getgrgid(gid).gr_mem \
        else "not in the folders' group"
    server = "not in the server's database" if entry is None else \
        "in the server's database, %s, %s" % ("disabled" if "D" in entry[1] else "enabled",
                                              "the password listed" if entry[0] == nt_hash
                                              else "another password")
    return "%s: user%s, %s; %s" % (name, "" if user.pw_shell == NOLOGIN else " with a login shell",
                                   group, server)


def min_length(module):
    """The server's account policy for a password's length (pdbedit -P), which
    smbpasswd holds a new password to and importing a hash does not: the
    controller holds the passwords to it. 5, Samba's default, where samba is
    not installed to say."""
    if shutil.which("pdbedit") is None:
        return 5
    rc, out, _ = module.run_command(["pdbedit", "-P", "min password length"])
    return of_policy(out if rc == 0 else "")


def of_policy(said):
    """The value in what `pdbedit -P "min password length"` says; 5 where it says none."""
    found = re.search(r'value is: (\d+)', said)
    return int(found.group(1)) if found else 5


class Steps:
    """What the accounts call changed, so that a failure part way reports it,
    and each change as a diff shows it."""

    def __init__(self, module):
        self.module, self.changed, self.before, self.after = module, [], [], []

    def diff(self):
        return {"before_header": "accounts", "after_header": "accounts",
                "before": "".join(line + "\n" for line in self.before),
                "after": "".join(line + "\n" for line in self.after)}

    def run(self, name, argv, what):
        rc, out, err = self.module.run_command(argv)
        if rc != 0:
            self.fail("cannot %s the account %s: %s" % (what, name, err.strip() or out.strip()))

    def fail(self, msg):
        self.module.fail_json(msg=msg, changed=bool(self.changed), accounts=self.changed)


def held_lock(module):
    """The role's lock, which two plays at once take in turn: the second finds
    the accounts the first made, and works out the accounts' settings with
    them. A check run takes none."""
    if module.check_mode:
        return None
    try:
        lock = open(paths.LOCK, "a")
    except OSError as error:
        module.fail_json(msg="cannot open the role's lock %s: %s" % (paths.LOCK, error.strerror))
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def accounts_present(module, guest_account=""):
    """Each account a system user without a login shell, in the folders' group,
    and in the server's password database with its hash, enabled: the names
    of those changed, in what it returns. Every account is checked before any
    is changed. Called under the role's lock."""
    accounts, group = module.params["accounts"], module.params["group"]
    steps = Steps(module)
    if not accounts:
        return steps
    taken = names_taken(module, [account["name"] for account in accounts], guest_account)
    if taken:
        module.fail_json(msg="papyrodesk_shares_accounts: %s; give the client account another name"
                         % "; ".join(taken))
    if shutil.which("pdbedit") is None and not module.check_mode:
        module.fail_json(msg="papyrodesk_shares_accounts are the server's: samba is not installed "
                         "(install it, or set papyrodesk_shares_install_samba)")
    try:
        gid = grp.getgrnam(group).gr_gid
    except KeyError:
        module.fail_json(msg="papyrodesk_shares_folder_group: no group %s on the host" % group)
    for account in accounts:
        # The action plugin puts each password's NT hash in its place.
        name, nt_hash = account["name"], account["password"].upper()
        user = user_named(name)
        changes = []
        if user is None:
            # Its own group would be a group of its name, which the
            # folders do not know: the folders' group is its own.
            changes.append(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                            "--shell", NOLOGIN, "--comment", ACCOUNT_MARK, "--no-user-group",
                            "--gid", group, name])
        else:
            if user.pw_shell != NOLOGIN:
                changes.append(["usermod", "--shell", NOLOGIN, name])
            if user.pw_gid != gid and name not in grp.getgrgid(gid).gr_mem:
                changes.append(["usermod", "--append", "--groups", group, name])
        entry = in_passdb(module, name) if shutil.which("pdbedit") else None
        set_hash = entry is None or entry[0] != nt_hash or "D" in entry[1]
        if not changes and not set_hash:
            continue
        steps.before.append(described(name, user, entry, nt_hash, gid))
        steps.after.append("%s: user, in the folders' group; in the server's database, enabled, "
                           "the password listed" % name)
        if module.check_mode:
            steps.changed.append(name)
            continue
        for change in changes:
            steps.run(name, change, "make" if change[0] == "useradd" else "change")
            if name not in steps.changed:
                steps.changed.append(name)
        if set_hash:
            rc, said = give_hash(module, name, pwd.getpwnam(name).pw_uid, nt_hash)
            if rc != 0:
                steps.fail("cannot give the server the account %s: %s" % (name, said))
            if name not in steps.changed:
                steps.changed.append(name)
    return steps


# fchownat(2) with an empty path changes the file a descriptor holds, even
# one opened with O_PATH, a symbolic link among them.
AT_EMPTY_PATH = 0x1000
NO_GROUP = ctypes.c_uint32(0xFFFFFFFF).value
LIBC = ctypes.CDLL(None, use_errno=True)


def give_held(fd, owner):
    """The file that `fd` holds given to `owner`, its group left."""
    if LIBC.fchownat(fd, b"", ctypes.c_uint32(owner), ctypes.c_uint32(NO_GROUP), AT_EMPTY_PATH) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


class Given:
    """What giving an account's files away did in one folder: how many were
    given, how many entries went from their place as they were listed (a
    file of the account's may be among them), and how many mounts of other
    file systems were left unwalked."""

    def __init__(self):
        self.given, self.moved, self.mounts = 0, 0, 0


def give_away_below(dirfd, uid, owner, device, done):
    """Each entry below the folder that `dirfd` holds whose owner is `uid`
    given to `owner`. Every entry is opened without following a link, and
    what is changed is what was opened, after its owner and file system are
    read from it: an entry that another user renames, moves or links
    meanwhile leads nowhere else."""
    for entry in os.scandir(dirfd):
        try:
            fd = os.open(entry.name, os.O_PATH | os.O_NOFOLLOW, dir_fd=dirfd)
        except FileNotFoundError:
            done.moved += 1
            continue
        try:
            held = os.fstat(fd)
            # Another file now has the name listed: the one listed went
            # elsewhere, to be looked for again.
            if held.st_ino != entry.inode():
                done.moved += 1
            if held.st_dev != device:
                done.mounts += 1
                continue
            if held.st_uid == uid:
                give_held(fd, owner)
                done.given += 1
            if stat.S_ISDIR(held.st_mode):
                below = os.open(".", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                try:
                    give_away_below(below, uid, owner, device, done)
                finally:
                    os.close(below)
        finally:
            os.close(fd)


def give_away(uid, folder, passes=5):
    """The files and folders of `uid` below `folder` given to the folder's
    owner (a later user with the same UID would own them otherwise); a
    folder that is missing, or a link, has none. Walked again while entries
    went from their place as they were listed, `passes` times at most."""
    total = Given()
    try:
        top = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except (FileNotFoundError, NotADirectoryError):
        return total
    except OSError as error:
        if error.errno == errno.ELOOP:
            return total
        raise
    try:
        held = os.fstat(top)
        for _ in range(passes):
            done = Given()
            give_away_below(top, uid, held.st_uid, held.st_dev, done)
            total.given, total.moved, total.mounts = total.given + done.given, done.moved, done.mounts
            if not done.moved:
                break
    finally:
        os.close(top)
    return total


def sessions_of(module, uid):
    """The smbd processes that serve a session of `uid`."""
    rc, out, _ = module.run_command(["smbstatus", "--processes", "--json"])
    try:
        sessions = json.loads(out).get("sessions", {}) if rc == 0 else {}
    except ValueError:
        sessions = {}
    return sorted({int(session["server_id"]["pid"]) for session in sessions.values()
                   if int(session.get("uid", -1)) == uid})


def stop(pid):
    """Process `pid` told to stop, and killed where it is still there a
    second later."""
    for sent in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sent)
        except ProcessLookupError:
            return
        for _ in range(50):
            time.sleep(0.02)
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return


def end_sessions(module, steps, name, uid):
    """Every smbd session of the account ended, once the server refuses it
    new ones: a session left open would write as its UID after the user is
    gone."""
    if shutil.which("smbstatus") is None:
        return
    for _ in range(10):
        pids = sessions_of(module, uid)
        if not pids:
            return
        for pid in pids:
            stop(pid)
    steps.fail("cannot end the sessions of the account %s: smbd %s still serve it"
               % (name, ", ".join(str(pid) for pid in sessions_of(module, uid))))


def take_off(module, steps, name, folders):
    """One account the role made taken off: the server refuses it first, its
    open sessions end, its files in the folders go to each folder's owner,
    then its entry and its user go. No file is left to its UID for a later
    user, and no session writes as it afterwards."""
    user = user_named(name)
    if not role_made(user):
        return
    if shutil.which("pdbedit") is None:
        if os.path.exists(PASSDB):
            module.warn("the server's password database may still hold %s, and samba is not "
                        "installed to take it off: the user %s stays, so that the entry is not "
                        "left to a later user of that name; install samba and run again" % (name, name))
            return
        entry = None
    else:
        entry = in_passdb(module, name)
    steps.changed.append(name)
    steps.before.append("%s: user%s" % (name, "" if entry is None else ", in the server's database"))
    steps.after.append("%s: taken off" % name)
    if module.check_mode:
        return
    if entry is not None and "D" not in entry[1]:
        steps.run(name, ["pdbedit", "-c", "[D]", "-u", name], "disable")
    end_sessions(module, steps, name, user.pw_uid)
    given = moved = mounts = 0
    for folder in folders:
        try:
            done = give_away(user.pw_uid, folder)
        except OSError as error:
            steps.fail("cannot give the files of the account %s in %s to its owner: %s"
                       % (name, folder, error.strerror))
        given, moved, mounts = given + done.given, moved + done.moved, mounts + done.mounts
    if given:
        module.warn("%d files and folders of the account %s in the shares' folders were given "
                    "to the folders' owner" % (given, name))
    if moved:
        module.warn("%d entries in the shares' folders went from their place as the files of the "
                    "account %s were given away, and may be its: find / -uid %d shows what keeps "
                    "its UID" % (moved, name, user.pw_uid))
    if mounts:
        module.warn("the shares' folders hold %d mounts of other file systems, left as they are: "
                    "files of the account %s there keep its UID %d" % (mounts, name, user.pw_uid))
    if entry is not None:
        steps.run(name, ["pdbedit", "-x", "-u", name], "take off")
    steps.run(name, ["userdel", name], "take off")


def accounts_absent(module, names, folders, steps=None):
    """The accounts of these names taken off where the role made them; a user
    or an entry of the server's the role did not make is left as it is. What
    was done, added to `steps`. Called under the role's lock."""
    steps = steps or Steps(module)
    for name in names:
        take_off(module, steps, name, folders)
    return steps


def accounts_and_settings(module, sections):
    """The accounts made and taken off as the module's arguments say, and
    then their settings, all under the role's lock: a play beside this one
    finds both as this one leaves them. What was done, and the settings
    files changed."""
    params = module.params
    names = [account["name"] for account in params["accounts"]]
    lock = held_lock(module)
    try:
        if params["state"] == "present":
            guest = settings_of(dump(module)[0])["guest account"] if names else ""
            steps = accounts_absent(module, params["absent"], sections.folders,
                                    accounts_present(module, guest))
            return steps, put_settings(module, kept_names(names, params["absent"]), sections)
        steps = accounts_absent(module, names + params["absent"], sections.folders)
        return steps, remove_settings(module, steps.changed)
    finally:
        if lock:
            lock.close()


def unlisted(names):
    """The accounts the role made that are not among `names`."""
    return sorted(user.pw_name for user in pwd.getpwall()
                  if role_made(user) and user.pw_name not in names)


def warn_unlisted(module, names):
    """Each account the role made that stays, though neither list names it,
    said; the names of them."""
    left = unlisted(names)
    for name in left:
        module.warn("the account %s, which this role made, is in neither papyrodesk_shares_accounts "
                    "nor papyrodesk_shares_accounts_absent: it stays, enabled; list it in "
                    "papyrodesk_shares_accounts_absent to take it off" % name)
    return left
