# -*- coding: utf-8 -*-
"""Accounts for clients that refuse guests: system users the role made, in
the server's password database, and the NT hash it keeps."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import grp
import pwd
import re
import shutil


# How the accounts this role makes are known again: their comment.
ACCOUNT_MARK = "papyrodesk-shares client account"


NOLOGIN = "/usr/sbin/nologin"


ACCOUNT_NAME = r"[a-z_][a-z0-9_-]{0,31}"


def md4(data):
    """MD4 (RFC 1320), which the server's password database keeps as the NT hash;
    hashlib has it only where OpenSSL's legacy provider is loaded."""
    def rotl(x, n):
        x &= 0xFFFFFFFF
        return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF
    state = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
    message = data + b"\x80" + b"\0" * ((55 - len(data)) % 64) + (8 * len(data)).to_bytes(8, "little")
    rounds = [
        (lambda x, y, z: (x & y) | (~x & z), 0, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15], [3, 7, 11, 19]),
        (lambda x, y, z: (x & y) | (x & z) | (y & z), 0x5A827999, [0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15], [3, 5, 9, 13]),
        (lambda x, y, z: x ^ y ^ z, 0x6ED9EBA1, [0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15], [3, 9, 11, 15]),
    ]
    for offset in range(0, len(message), 64):
        words = [int.from_bytes(message[offset + 4 * i:offset + 4 * i + 4], "little") for i in range(16)]
        a, b, c, d = state
        for function, constant, order, shifts in rounds:
            for i, k in enumerate(order):
                a = rotl(a + function(b, c, d) + words[k] + constant, shifts[i % 4])
                a, b, c, d = d, a, b, c
        state = [(x + y) & 0xFFFFFFFF for x, y in zip(state, [a, b, c, d])]
    return b"".join(x.to_bytes(4, "little") for x in state)


def nt_hash(password):
    return md4(password.encode("utf-16-le")).hex().upper()


def in_passdb(module, name):
    """The account's NT hash and flags in the server's password database, or None."""
    rc, out, _ = module.run_command(["pdbedit", "-L", "-w", "-u", name])
    fields = out.strip().split(":")
    if rc != 0 or len(fields) < 5 or fields[0] != name:
        return None
    return fields[3].upper(), fields[4]


def account_user(module, name):
    """The host's user of that name, refused unless it is one this role made."""
    try:
        user = pwd.getpwnam(name)
    except KeyError:
        return None
    if user.pw_gecos != ACCOUNT_MARK:
        module.fail_json(msg="papyrodesk_shares_accounts: the host has a user %s already that this "
                         "role did not make; give the client account another name" % name)
    return user


def accounts_present(module):
    """Each account a system user without a login shell, in the folders' group,
    and in the server's password database with its password: the names of
    those changed."""
    accounts = module.params["accounts"]
    if not accounts:
        return []
    group = module.params["group"]
    if shutil.which("pdbedit") is None and not module.check_mode:
        module.fail_json(msg="papyrodesk_shares_accounts are the server's: samba is not installed "
                         "(install it, or set papyrodesk_shares_install_samba)")
    try:
        gid = grp.getgrnam(group).gr_gid
    except KeyError:
        module.fail_json(msg="papyrodesk_shares_folder_group: no group %s on the host" % group)
    changed = []
    for account in accounts:
        name, password = account["name"], account["password"]
        if not re.fullmatch(ACCOUNT_NAME, name) or not password:
            module.fail_json(msg="papyrodesk_shares_accounts: each account needs a name that "
                             "useradd takes (a-z, 0-9, _ and -) and a password that is not empty")
        user = account_user(module, name)
        members = grp.getgrgid(gid).gr_mem
        steps = []
        if user is None:
            steps.append(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                          "--shell", NOLOGIN, "--comment", ACCOUNT_MARK, "--groups", group, name])
        else:
            if user.pw_shell != NOLOGIN:
                steps.append(["usermod", "--shell", NOLOGIN, name])
            if name not in members and user.pw_gid != gid:
                steps.append(["usermod", "--append", "--groups", group, name])
        entry = in_passdb(module, name) if shutil.which("pdbedit") else None
        set_password = entry is None or entry[0] != nt_hash(password)
        enable = entry is not None and "D" in entry[1]
        if steps or set_password or enable:
            changed.append(name)
        if module.check_mode:
            continue
        for step in steps:
            rc, _, err = module.run_command(step)
            if rc != 0:
                module.fail_json(msg="cannot make the account %s: %s" % (name, err.strip()))
        if set_password:
            rc, _, err = module.run_command(["smbpasswd", "-s", "-a", name],
                                            data="%s\n%s" % (password, password))
            if rc != 0:
                module.fail_json(msg="cannot give the server the account %s: %s"
                                 % (name, err.strip()))
        if enable:
            rc, _, err = module.run_command(["smbpasswd", "-e", name])
            if rc != 0:
                module.fail_json(msg="cannot enable the account %s: %s" % (name, err.strip()))
    return changed


def accounts_absent(module):
    """Each account taken out of the server's password database, and its user
    removed where this role made it: the names of those changed."""
    changed = []
    for account in module.params["accounts"]:
        name = account["name"]
        if not re.fullmatch(ACCOUNT_NAME, name):
            module.fail_json(msg="papyrodesk_shares_accounts: %s is not a name useradd takes" % name)
        in_db = shutil.which("pdbedit") is not None and in_passdb(module, name) is not None
        try:
            ours = pwd.getpwnam(name).pw_gecos == ACCOUNT_MARK
        except KeyError:
            ours = False
        if not in_db and not ours:
            continue
        changed.append(name)
        if module.check_mode:
            continue
        for step in ([["pdbedit", "-x", "-u", name]] if in_db else []) + (
                [["userdel", name]] if ours else []):
            rc, _, err = module.run_command(step)
            if rc != 0:
                module.fail_json(msg="cannot take the account %s off: %s" % (name, err.strip()))
    return changed
