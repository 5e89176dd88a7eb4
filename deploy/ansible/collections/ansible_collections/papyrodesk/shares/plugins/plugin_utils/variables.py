# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
"""The role's variables, checked on the controller before the look at a host:
what the role cannot take, each said in one line that names the variable."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import re

from ansible_collections.papyrodesk.shares.plugins.plugin_utils import accounts as account_checks

PREFIX = "papyrodesk_shares_"

# Every variable of the role, so that a misspelled one is an error: its
# defaults, its vars, and what its tasks set and register.
KNOWN = frozenset(PREFIX + name for name in [
    "deb", "package", "install_samba", "make_folders", "folder_group", "folder_mode", "state",
    "remove_package", "upgrade", "allow_downgrade", "accounts", "accounts_absent",
    "policy_content",
    "sections", "deb_version", "mode", "needed", "install_runs", "shares_runs", "host", "lists",
    "available", "apt", "deb_installed", "by_name", "check_dir", "declared",
])

BOOLEANS = [PREFIX + name for name in
            ["install_samba", "make_folders", "remove_package", "upgrade", "allow_downgrade"]]

# What Ansible's bool filter takes as true or false, besides a boolean.
AS_BOOLEAN = ["yes", "no", "true", "false", "on", "off", "1", "0", 1, 0,
              "Yes", "No", "True", "False", "YES", "NO", "TRUE", "FALSE"]

# The variables the checks read.
READ = BOOLEANS + [PREFIX + name for name in
                   ["deb", "accounts", "accounts_absent", "folder_group", "folder_mode"]]

OCTAL = re.compile(r"^[0-7]{1,4}$|^0[0-7]{4}$")
# A symbolic mode, as ansible.builtin.file takes one.
SYMBOLIC = re.compile(r"^[ugoa]*([-+=][rwxXstugo]*)+(,[ugoa]*([-+=][rwxXstugo]*)+)*$")


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def is_boolean(value):
    return isinstance(value, bool) or value in AS_BOOLEAN


def mode_taken(mode):
    if is_integer(mode):
        return 0 <= mode <= 0o7777
    return isinstance(mode, str) and bool(OCTAL.match(mode) or SYMBOLIC.match(mode))


def mode_bits(mode):
    """The mode's bits where it is a number, or None for a symbolic mode,
    which the host works out."""
    if is_integer(mode):
        return mode
    if isinstance(mode, str) and re.match(r"^[0-7]+$", mode):
        return int(mode, 8)
    return None


def mode_meant(bits):
    """The guests own the folders: they need read, write and search, and
    neither setuid nor sticky may be set."""
    return bits is None or (bits & 0o700 == 0o700 and not bits & 0o4000 and not bits & 0o1000)


def problems(names, values, is_file):
    """What is wrong with the role's variables: `names` every variable of the
    play that starts with the role's prefix, `values` those the role reads,
    by name, and `is_file` whether a path is a file on the controller."""
    found = []
    unknown = sorted(set(names) - KNOWN)
    if unknown:
        found.append("unknown variable %s: misspelled?" % ", ".join(unknown))
    not_bool = [name for name in BOOLEANS if name in values and not is_boolean(values[name])]
    if not_bool:
        found.append("%s: give true or false" % ", ".join(not_bool))
    deb = values.get(PREFIX + "deb") or ""
    if deb and not is_file(deb):
        found.append("papyrodesk_shares_deb: no such file on the controller: %s" % deb)
    accounts = values.get(PREFIX + "accounts", [])
    said = account_checks.problems(accounts, values.get(PREFIX + "accounts_absent", []))
    found.extend(said)
    if not said and accounts and values.get(PREFIX + "folder_group", "root") == "root":
        found.append("papyrodesk_shares_accounts: the accounts join the group of the folders; set "
                     "papyrodesk_shares_folder_group to the group of the document service, not root")
    if PREFIX + "folder_mode" in values:
        found.extend(mode_problems(values[PREFIX + "folder_mode"]))
    return found


def mode_problems(mode):
    if not mode_taken(mode):
        return ["papyrodesk_shares_folder_mode: %s is not a mode: give one as ansible.builtin.file "
                "takes it, in octal (\"2770\", or 0770 unquoted) or symbolic (u=rwx,g=rwxs,o=)"
                % (mode,)]
    bits = mode_bits(mode)
    if mode_meant(bits):
        return []
    number = (" is the number %d, the mode 0%o (a number without its leading 0 is decimal: quote "
              "it, \"0%d\")" % (mode, bits, mode)) if is_integer(mode) else ""
    return ["papyrodesk_shares_folder_mode: %s%s, which leaves the guests who own the folders "
            "without read, write and search, or sets the setuid or sticky bit" % (mode, number)]

