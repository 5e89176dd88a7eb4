# -*- coding: utf-8 -*-
"""Accounts for clients that refuse guests: system users the role made, known
by their comment, in the folders' group, and in the server's password
database with the NT hash the controller worked out. The clear password
never comes to the host; the hash, which is as good as the password to an
SMB client, is in no result and in a file only for one pdbedit call."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import fcntl
import grp
import os
import pwd
import re
import shutil
import stat
import tempfile
import time

from ansible_collections.papyrodesk.shares.plugins.module_utils import paths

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


def not_ours(names):
    """What the host has of `names` as users the role did not make: the role
    never takes one over."""
    return ["the host has a user %s already that this role did not make" % name
            for name in names if user_named(name) is not None and not role_made(user_named(name))]


def in_passdb(module, name):
    """The account's NT hash and flags in the server's password database, or None."""
    rc, out, _ = module.run_command(["pdbedit", "-L", "-w", "-u", name])
    fields = out.strip().split(":")
    if rc != 0 or len(fields) < 5 or fields[0] != name:
        return None
    return fields[3].upper(), fields[4]


def give_hash(module, name, uid, nt_hash):
    """The account's entry in the server's password database, made or set to
    this NT hash and enabled, by importing one line in smbpasswd's format from
    a file that only root can read, taken away at once: pdbedit takes a hash
    on its command line too, where any user of the host could read it."""
    work = tempfile.mkdtemp(prefix="papyrodesk-shares-account.", dir=module.tmpdir)
    try:
        path = os.path.join(work, "smbpasswd")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, stat.S_IRUSR | stat.S_IWUSR)
        with os.fdopen(fd, "w") as line:
            line.write("%s:%d:%s:%s:[U          ]:LCT-%08X:\n"
                       % (name, uid, "X" * 32, nt_hash, int(time.time())))
        rc, out, err = module.run_command(["pdbedit", "-i", "smbpasswd:" + path])
    finally:
        shutil.rmtree(work, ignore_errors=True)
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
    smbpasswd holds a new password to; 5 where it cannot be read."""
    rc, out, _ = module.run_command(["pdbedit", "-P", "min password length"])
    found = re.search(r'value is: (\d+)', out) if rc == 0 else None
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
    the accounts the first made. A check run takes none."""
    if module.check_mode:
        return None
    try:
        lock = open(paths.LOCK, "a")
    except OSError as error:
        module.fail_json(msg="cannot open the role's lock %s: %s" % (paths.LOCK, error.strerror))
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def accounts_present(module):
    """Each account a system user without a login shell, in the folders' group,
    and in the server's password database with its hash, enabled: the names
    of those changed, in what it returns. Every account is checked before any
    is changed."""
    accounts, group = module.params["accounts"], module.params["group"]
    steps = Steps(module)
    if not accounts:
        return steps
    taken = not_ours([account["name"] for account in accounts])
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
    if shutil.which("pdbedit"):
        least = min_length(module)
        short = [account["name"] for account in accounts if account["length"] < least]
        if short:
            module.fail_json(msg="papyrodesk_shares_accounts: the password of %s is shorter than %d "
                             "characters, the server's min password length (pdbedit -P)"
                             % (", ".join(short), least))
    lock = held_lock(module)
    try:
        for account in accounts:
            name, nt_hash = account["name"], account["nt_hash"].upper()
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
    finally:
        if lock:
            lock.close()
    return steps


def owned_files(uid, folders):
    """The files and folders under the four folders that belong to `uid`."""
    owned = []
    for folder in folders:
        for top, dirs, files in os.walk(folder):
            for name in dirs + files:
                path = os.path.join(top, name)
                try:
                    if os.lstat(path).st_uid == uid:
                        owned.append(path)
                except FileNotFoundError:
                    pass
    return owned


def take_off(module, steps, name, folders):
    """One account the role made taken off: out of the server's password
    database, its files in the folders given to each folder's owner (a later
    user with the same UID would own them otherwise), then the user."""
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
    owned = owned_files(user.pw_uid, folders)
    steps.changed.append(name)
    steps.before.append("%s: user%s" % (name, "" if entry is None else ", in the server's database"))
    steps.after.append("%s: taken off%s" % (name, ", %d files given to the folders' owner" % len(owned)
                                            if owned else ""))
    if module.check_mode:
        return
    if entry is not None:
        steps.run(name, ["pdbedit", "-x", "-u", name], "take off")
    for path in owned:
        folder = next(folder for folder in folders if path.startswith(folder + "/"))
        try:
            os.lchown(path, os.stat(folder).st_uid, -1)
        except OSError as error:
            steps.fail("cannot give %s, of the account %s, to the owner of %s: %s"
                       % (path, name, folder, error.strerror))
    if owned:
        module.warn("%d files and folders of the account %s in the shares' folders were given "
                    "to the folders' owner" % (len(owned), name))
    steps.run(name, ["userdel", name], "take off")


def accounts_absent(module, names, folders, steps=None):
    """The accounts of these names taken off where the role made them; a user
    or an entry of the server's the role did not make is left as it is. What
    was done, added to `steps`."""
    lock = held_lock(module)
    steps = steps or Steps(module)
    try:
        for name in names:
            take_off(module, steps, name, folders)
    finally:
        if lock:
            lock.close()
    return steps


def unlisted(names):
    """The accounts the role made that are not among `names`."""
    return sorted(user.pw_name for user in pwd.getpwall()
                  if role_made(user) and user.pw_name not in names)
