# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
"""The accounts on the controller: each refused here where it can be (its
name, a name given twice, a password the server or its clients cannot take),
in one line that never shows a password, and each password turned into the
NT hash that the server keeps, so that the clear password stays here."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import re
from collections.abc import Mapping

# A name as Debian's useradd takes it: letters, digits, _ and ., and - but
# not first; 32 at most; not digits alone, which would read as a UID. A
# trailing $, which useradd also takes, names a machine account to the server.
NAME = re.compile(r"[A-Za-z0-9_.][A-Za-z0-9_.-]{0,31}")
# Samba's own default for "min password length".
MIN_LENGTH = 5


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


# Names that are another's to the server whatever the host has: "guest" is
# how clients ask for a guest logon, and "." and ".." name folders.
NOT_ACCOUNTS = {"guest", ".", ".."}


def name_problem(name):
    if not isinstance(name, str):
        return "the name %s is not text: quote it" % (name,)
    if not NAME.fullmatch(name) or name.isdigit():
        return ("%s is not a name useradd takes: up to 32 letters, digits, _, . and - (not first), "
                "not digits alone" % name)
    if name.lower() in NOT_ACCOUNTS:
        return "%s is not a name for an account: the server reads it as another thing" % name
    return None


def length_of(password):
    """A password's length as the server's min password length counts it: in
    UTF-16 code units, so that a character beyond the first plane counts twice."""
    return len(password.encode("utf-16-le", "surrogatepass")) // 2


def as_text(value):
    """A value from a vault as the text it holds: ansible-core 2.14 hands the
    controller its own type for it, not a string."""
    if not isinstance(value, str) and type(value).__name__ in ("AnsibleVaultEncryptedUnicode",
                                                                 "EncryptedString"):
        return str(value)
    return value


def password_problem(password):
    """What is wrong with a password, in words that never show it."""
    password = as_text(password)
    if not isinstance(password, str):
        return "is not text (YAML reads an unquoted 0123 as a number, yes as true): quote it"
    if re.search(r"[\n\r\0]", password):
        return ("holds a line feed, a carriage return or a NUL, which no client can type "
                "(a vault string piped in keeps its last line feed)")
    try:
        password.encode("utf-16-le")
    except UnicodeEncodeError:
        return "holds half of a UTF-16 surrogate pair, which is no character a client can send"
    if length_of(password) < MIN_LENGTH:
        return "is shorter than %d characters, the server's min password length" % MIN_LENGTH
    return None


def too_short(accounts, least):
    """The line that refuses the passwords shorter than the server's own min
    password length, or None."""
    short = [account["name"] for account in accounts if length_of(as_text(account["password"])) < least]
    if not short:
        return None
    return ("papyrodesk_shares_accounts: the password of %s is shorter than %d characters, the "
            "server's min password length (pdbedit -P)" % (", ".join(short), least))


def problems(accounts, absent):
    """What is wrong with the accounts and the names to take off, one line each."""
    if not isinstance(accounts, (list, tuple)) or not all(
            isinstance(account, Mapping) and "name" in account and "password" in account
            for account in accounts):
        return ["papyrodesk_shares_accounts: give a list of accounts, each with a name and a password"]
    if not isinstance(absent, (list, tuple)):
        return ["papyrodesk_shares_accounts_absent: give a list of names"]
    # The server compares names without regard to case: Clerk and clerk are
    # one account to it.
    found, seen = [], {}
    for account in accounts:
        name = account["name"]
        why = name_problem(name)
        if why is None and name.lower() in seen:
            why = "%s is listed twice" % name if seen[name.lower()] == name else \
                "%s and %s are one name to the server, which compares names without regard to case" \
                % (seen[name.lower()], name)
        if why:
            found.append("papyrodesk_shares_accounts: " + why)
        why = password_problem(account["password"])
        if why:
            found.append("papyrodesk_shares_accounts: the password of %s %s" % (name, why))
        if isinstance(name, str):
            seen.setdefault(name.lower(), name)
    for name in absent:
        why = name_problem(name) or (
            "%s is also in papyrodesk_shares_accounts" % name
            if isinstance(name, str) and name.lower() in seen else None)
        if why:
            found.append("papyrodesk_shares_accounts_absent: " + why)
    return found


def hashed(accounts):
    """The accounts as the host gets them: each name with its password's NT
    hash in the password's place."""
    return [{"name": account["name"], "password": nt_hash(as_text(account["password"]))}
            for account in accounts]
