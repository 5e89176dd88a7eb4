#!/usr/bin/python
# -*- coding: utf-8 -*-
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
    password database with its NT hash, enabled; takes off each of I(absent) that this
    collection made, giving the files it still owns in the four folders to each folder's owner.
  - A user of one of those names that this collection did not make is refused, never changed
    nor taken off. An account this collection made that neither list names is said in a warning.
  - Works under the role's lock, so that two plays at once make each account once.
  - The module's action plugin works the NT hash out on the controller, from I(accounts[].password);
    the clear password never goes to the host. A failure after a change reports it.
options:
  state:
    description: With C(absent), every account of I(accounts) is taken off too.
    type: str
    choices: [present, absent]
    default: present
  accounts:
    description: The accounts, each with a name and a password (given to the action plugin on the
      controller, which hands the module the NT hash instead).
    type: list
    elements: dict
    default: []
    suboptions:
      name:
        description: The account's user name.
        type: str
        required: true
      nt_hash:
        description: The NT hash of its password, 32 hexadecimal digits, as the action plugin
          works it out; never shown.
        type: str
        required: true
      length:
        description: Its password's length in characters, held to the server's account policy
          C(min password length), which importing a hash does not check.
        type: int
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
    description: The bytes papyrodesk-shares appends, which name the four folders.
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
- name: An account for a client that requires signing, its password from a vault
  papyrodesk.shares.accounts:
    accounts:
      - name: scanner
        password: "{{ vault_scanner_password }}"
    group: papyrodesk

- name: Take an account off, leaving the others and the shares
  papyrodesk.shares.accounts:
    absent: [scanner]
"""

RETURN = r"""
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
from ansible_collections.papyrodesk.shares.plugins.module_utils.accounts import (
    accounts_absent, accounts_present, unlisted)
from ansible_collections.papyrodesk.shares.plugins.module_utils.sections import Sections

ARGUMENT_SPEC = {
    "state": {"type": "str", "choices": ["present", "absent"], "default": "present"},
    "accounts": {"type": "list", "elements": "dict", "default": [], "options": {
        "name": {"type": "str", "required": True},
        "nt_hash": {"type": "str", "required": True, "no_log": True},
        "length": {"type": "int", "required": True}}},
    "absent": {"type": "list", "elements": "str", "default": []},
    "group": {"type": "str", "default": "root"},
    "sections": {"type": "str", "default": ""},
}


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    params = module.params
    names = [account["name"] for account in params["accounts"]]
    folders = Sections(params["sections"]).folders
    if params["state"] == "present":
        steps = accounts_absent(module, params["absent"], folders, accounts_present(module))
    else:
        steps = accounts_absent(module, names + params["absent"], folders)
    left = unlisted(names + params["absent"]) if params["state"] == "present" else []
    for name in left:
        module.warn("the account %s, which this role made, is in neither papyrodesk_shares_accounts "
                    "nor papyrodesk_shares_accounts_absent: it stays, enabled; list it in "
                    "papyrodesk_shares_accounts_absent to take it off" % name)
    result = {"changed": bool(steps.changed), "accounts": steps.changed, "unlisted": left}
    if module._diff and steps.changed:
        result["diff"] = steps.diff()
    module.exit_json(**result)


if __name__ == "__main__":
    main()
