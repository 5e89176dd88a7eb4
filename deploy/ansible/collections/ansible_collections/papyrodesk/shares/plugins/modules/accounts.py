#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
# The accounts of the papyrodesk_shares role on the host, in a call of their
# own: its only secret is each account's NT hash, and its result holds
# nothing but names, so that no value the call hides can stand for another.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
module: accounts
author: papyrodesk-shares developers (@papyrodesk)
short_description: Accounts for clients of the four shares that refuse guests
description:
  - Makes each account of I(accounts) a system user without a login shell, its comment
    C(papyrodesk-shares client account), its group I(group), and gives it to the server's
    password database with its password's NT hash, enabled, then writes its own settings in
    the four shares (a file under C(/etc/samba/papyrodesk-shares), which the include line that
    M(papyrodesk.shares.papyrodesk_shares) adds to C(/etc/samba/smb.conf) reads).
  - Takes off each of I(absent) that this collection made. The server refuses the account
    first, its open sessions end, the files it still owns in the four folders go to each
    folder's owner, then its entry and its user go, so that no file keeps its UID for a later
    user and no session writes as it afterwards.
  - Refused before anything changes, one line each, never showing a password - a name that
    is another's to the server, which compares names without regard to case (a user or an entry
    of its password database that this collection did not make, C(guest), the server's
    C(guest account), C(.) and C(..)); two names that differ only in case; a password shorter
    than the server's own C(min password length) (pdbedit -P), counted in UTF-16 code units as
    the server counts it, or one the server cannot take (a line feed, a carriage return, a NUL,
    half of a surrogate pair). An account this collection made that neither list names is
    said in a warning.
  - Works under the role's lock, so that two plays at once make each account once and leave
    every listed account's settings.
  - The module's action plugin works each NT hash out on the controller; the clear password
    never goes to the host. The hash reaches the host as the module's argument, as every
    argument does (with pipelining off, in the login user's module file for the call), and
    pdbedit through a descriptor of a file in memory, never a file on disk. The arguments
    given in the task are printed by C(ANSIBLE_DISPLAY_ARGS_TO_STDOUT) unless the task has
    C(no_log); the examples take the accounts from a variable, as the role does.
options:
  state:
    description: With C(absent), every account of I(accounts) is taken off too.
    type: str
    choices: [present, absent]
    default: present
  accounts:
    description: The accounts, each with a name and a password.
    type: list
    elements: dict
    default: []
    suboptions:
      name:
        description: The account's user name.
        type: str
        required: true
      password:
        description: Its password, from a vault. The action plugin puts the password's NT hash
          in its place on the controller; the host gets only that.
        type: str
        required: true
  absent:
    description: Names of accounts to take off.
    type: list
    elements: str
    default: []
  group:
    description: The folders' group, which the accounts join.
    type: str
    default: root
  sections:
    description: The bytes papyrodesk-shares appends, which name the four folders; those the
      collection ships where not given.
    type: str
    default: ""
attributes:
  check_mode:
    support: full
    description: Changes nothing; says which accounts a real run would change.
  diff_mode:
    support: full
    description: Each account changed, before and after, its password only as whether it is the
      one listed.
notes:
  - Called by the papyrodesk_shares role, in the task of its module papyrodesk.shares.papyrodesk_shares.
"""

EXAMPLES = r"""
# Each as shown, on a host where samba is installed and the folders' group
# papyrodesk is there.
- name: An account for a client that requires signing, its password from a vault
  papyrodesk.shares.accounts:
    accounts: "{{ scanner_accounts }}"
    group: papyrodesk
  vars:
    scanner_accounts:
      - name: scanner
        password: "{{ vault_scanner_password }}"

- name: Take an account off, leaving the others and the shares
  papyrodesk.shares.accounts:
    absent: [scanner]
"""

RETURN = r"""
account_settings:
  description: The accounts' own files of settings written or taken away (in check mode, that would be).
  returned: always
  type: list
  elements: str
accounts:
  description: The names of the accounts made, changed or taken off.
  returned: always
  type: list
  elements: str
unlisted:
  description: Accounts this collection made that neither list names; they stay.
  returned: always
  type: list
  elements: str
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.papyrodesk.shares.plugins.module_utils import paths
from ansible_collections.papyrodesk.shares.plugins.module_utils.accounts import accounts_and_settings, warn_unlisted
from ansible_collections.papyrodesk.shares.plugins.module_utils.files import read_bytes
from ansible_collections.papyrodesk.shares.plugins.module_utils.sections import Sections
from ansible_collections.papyrodesk.shares.plugins.module_utils.settings import include_line

ARGUMENT_SPEC = {
    "state": {"type": "str", "choices": ["present", "absent"], "default": "present"},
    "accounts": {"type": "list", "elements": "dict", "default": [], "options": {
        "name": {"type": "str", "required": True},
        "password": {"type": "str", "required": True, "no_log": True}}},
    "absent": {"type": "list", "elements": "str", "default": []},
    "group": {"type": "str", "default": "root"},
    "sections": {"type": "str", "default": ""},
}


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    params = module.params
    names = [account["name"] for account in params["accounts"]]
    steps, settings = accounts_and_settings(module, Sections(params["sections"]))
    left = warn_unlisted(module, names + params["absent"])
    if names and params["state"] == "present" and not module.check_mode and \
            include_line() not in (read_bytes(paths.CONF) or b""):
        module.warn("%s does not read the accounts' settings yet: the role's module "
                    "papyrodesk.shares.papyrodesk_shares adds the line that does, with the shares"
                    % paths.CONF)
    result = {"changed": bool(steps.changed or settings), "accounts": steps.changed,
              "account_settings": settings, "unlisted": left}
    if module._diff and steps.changed:
        result["diff"] = steps.diff()
    module.exit_json(**result)


if __name__ == "__main__":
    main()
