#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
# The host's side of the papyrodesk_shares role: one look at the host, the
# shares declared with papyrodesk-shares (or taken off again), and the end of
# an install, each the work of the module_utils it calls. What the shares are
# comes from the bytes the tool appends, which the role hands over.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
module: papyrodesk_shares
author: papyrodesk-shares developers (@papyrodesk)
short_description: Declare the four shares of papyrodesk-shares on a host, or take them off
description:
  - With I(stage=look), looks at the host in one call (its packages and their versions, an
    interrupted dpkg, a C(policy-rc.d) and whether it is this role's, the folders' group, the
    version of the .deb against the host's) and refuses what the role cannot work on. Before it,
    on the controller, the module's action plugin refuses the role's variables
    (C(papyrodesk_shares_*)) that the role does not know or cannot take, all in one line, and the
    host is not looked at. When nothing is to be
    installed, it goes on as I(stage=shares) does, in the same call; otherwise it returns
    C(needs_install), and gets the host ready for dpkg; it puts this role's C(policy-rc.d) in place
    where samba or a half-configured package may start a service, and finishes what an
    interrupted dpkg left; in check mode without python3-apt, it asks C(apt-get --simulate)
    what would be installed.
  - Where the look finds something to install and the .deb is given (I(deb_source)), the action
    plugin goes on in the same task; it copies the .deb to the host, calls the module with
    I(stage=install), which installs what is missing (I(packages)) and the .deb with C(apt-get),
    then the accounts (below), then I(stage=shares). Where the install fails, it calls
    I(stage=finish), and the task fails as the install did.
  - With I(stage=install), installs I(packages) from the repositories and the .deb in
    I(deb_source) with one C(apt-get), the package lists refreshed first where they are older
    than an hour; in check mode, asks C(apt-get --simulate).
  - With I(stage=shares) and I(state=present), reads the configuration with one C(testparm)
    dump and refuses one whose shares the server would not read, makes the work root and the
    four folders, and runs C(papyrodesk-shares) unless the four shares are there, under a lock
    file of its own, so that two plays at once append once. A copy at the file's end that a
    killed run left unfinished is finished. In check mode it changes nothing and shows the bytes
    a run would append, as C(papyrodesk-shares-preview) prints them.
  - With I(stage=shares) and I(state=absent), takes every whole copy of the sections that
    starts a line out of the file, and a copy left unfinished at its end, under the tool's own
    lock; the new file is checked with C(testparm) before it takes the old one's place.
  - With accounts (I(accounts), or else the variable C(papyrodesk_shares_accounts), which the
    role uses so that no password is a task argument a callback prints) or names to take off
    (I(accounts_absent), or else C(papyrodesk_shares_accounts_absent)), in the stages that
    declare the shares or take them off, the action plugin on the controller calls
    M(papyrodesk.shares.accounts) in the same task once this module has refused nothing, with
    each password's NT hash in place of the password; the module itself never gets a password,
    and returns the names of the accounts changed as C(accounts). Each listed account has a
    file of settings in C(/etc/samba/papyrodesk-shares), which sets C(create mask = 0770) and
    C(directory mask = 2770) in the four shares, so that what the account makes there is the
    folders' group's to change, move and delete; one include line at the end of the file,
    after a C([global]) header of its own, has smbd read it as each of the account's sessions
    begins. Both go when no account is listed, and with the shares. With I(account_names), the
    look refuses, before anything is installed, a name that is another's to the server
    (compared without regard to case - a user or an entry of its password database that this
    role did not make, the server's C(guest account)), and accounts while samba is neither
    installed nor to be; taking the shares off names each account this role made that stays.
  - Where there is something to install first, or accounts, the look refuses a C([global]) that
    sends the server elsewhere (C(config backend = registry), C(config file)) before anything is
    installed or any account made.
  - With I(stage=available), refuses a package by name that the package lists do not have.
  - With I(stage=finish), or I(stage=shares) after an install, the end of an install; once no
    dpkg runs, it takes this role's C(policy-rc.d) away and keeps only the .deb in use in the
    role's cache. A change to the configuration has a running C(smbd) read it again.
options:
  stage:
    description: What to do.
    type: str
    choices: [look, install, shares, available, finish]
    required: true
  state:
    description: Whether the shares are to be there or not.
    type: str
    choices: [present, absent]
    default: present
  sections:
    description: The bytes that papyrodesk-shares appends, for I(stage=look) and I(stage=shares); where
      not given, the action plugin gives those the collection ships (the role's C(files/shares.conf)).
    type: str
  shares_runs:
    description: Whether to go on with the shares (their tag is selected).
    type: bool
    default: true
  install_runs:
    description: With I(stage=look), whether what is missing may be installed (its tag is selected).
    type: bool
    default: true
  packages:
    description: The packages that a run needs, besides the tool; with I(stage=install), those to install.
    type: list
    elements: str
    default: []
  package:
    description: The tool's package, to be installed by name; empty when a .deb is given.
    type: str
    default: ""
  upgrade:
    description: Install the newest version of I(package) that the lists have.
    type: bool
    default: false
  deb_version:
    description: The version of the .deb to be installed, from its Debian file name.
    type: str
    default: ""
  allow_downgrade:
    description: Install a .deb older than the host's package.
    type: bool
    default: false
  policy:
    description: The bytes of this role's own policy-rc.d.
    type: str
    default: ""
  make_folders:
    description: Make the work root and the four folders.
    type: bool
    default: true
  group:
    description: The folders' group.
    type: str
    default: root
  mode:
    description: The folders' mode, in octal or symbolic form, as ansible.builtin.file takes it.
    type: str
    default: "2770"
  deb_source:
    description:
      - The tool's .deb on the controller. The action plugin copies it to a temporary place on the
        host, which it takes away at the end of the task, and hands the module the copy's path.
      - With I(stage=install), the .deb to install with C(apt-get) (what it depends on from the
        repositories, dpkg's lock waited for), kept in C(/var/cache/papyrodesk-shares) while it
        is the package in use; in check mode, C(apt-get --simulate) says whether it installs.
      - With I(stage=shares) in check mode, where the tool is not installed yet, the preview of the
        bytes a run appends comes from it.
      - With I(stage=look), the action plugin keeps it for the install that follows in the same
        task.
    type: str
    default: ""
  accounts:
    description: Accounts for clients that refuse guests, taken by the action plugin, which hands
      them to M(papyrodesk.shares.accounts) as names and NT hashes; the module never gets them.
      Where not given, those of the variable C(papyrodesk_shares_accounts).
    type: list
    elements: dict
    default: []
    suboptions:
      name:
        description: The account's user name.
        type: str
        required: true
      password:
        description: Its password, which never leaves the controller and is never shown.
        type: str
        required: true
  accounts_absent:
    description: Names of accounts to take off, taken by the action plugin as I(accounts) is
      (where not given, those of the variable C(papyrodesk_shares_accounts_absent)); the module
      takes their own settings in the shares away.
    type: list
    elements: str
    default: []
  account_names:
    description: The names of I(accounts), which the action plugin gives the module; each has
      its own settings in the shares, as has an account the role made that is no longer listed.
    type: list
    elements: str
    default: []
attributes:
  check_mode:
    support: full
    description: Changes nothing; says what a real run would change.
  diff_mode:
    support: full
    description: Shows the bytes that the shares' declaration appends or their removal takes off.
notes:
  - Called by the papyrodesk_shares role, which hands it the role's variables; a play of its
    own is rarely what is wanted.
"""

EXAMPLES = r"""
# Each as shown, on a host where papyrodesk-shares and samba-common-bin are
# installed (the role installs them first; where they are not, the look says
# what is missing and which tag installs it).
- name: Look at the host and declare the shares, as the role does when nothing is missing
  papyrodesk.shares.papyrodesk_shares:
    stage: look
    group: papyrodesk
    mode: "2770"

- name: Take the shares off again
  papyrodesk.shares.papyrodesk_shares:
    stage: shares
    state: absent
"""

RETURN = r"""
needs_install:
  description: With I(stage=look), whether packages must be installed before the shares.
  returned: with stage=look
  type: bool
needed_first:
  description: What the host needs before the shares, in the order it is needed.
  returned: with stage=look
  type: list
  elements: str
missing:
  description: Those of I(packages) that the host does not have.
  returned: with stage=look
  type: list
  elements: str
by_name:
  description: Whether the tool is to be installed by name from the package lists.
  returned: with stage=look
  type: bool
deb_to_install:
  description: Whether the .deb of I(deb_version) is to be installed.
  returned: with stage=look
  type: bool
python_apt:
  description: Whether the host has python3-apt, which ansible.builtin.apt needs in check mode.
  returned: with stage=look
  type: bool
installed:
  description: The version of each package looked at, empty where it is not installed.
  returned: with stage=look
  type: dict
interrupted:
  description: Whether an interrupted dpkg left work to finish.
  returned: with stage=look
  type: bool
policy_exists:
  description: Whether a C(policy-rc.d) is in place.
  returned: with stage=look
  type: bool
policy_ours:
  description: Whether the C(policy-rc.d) in place is this role's.
  returned: with stage=look
  type: bool
prepared:
  description: What was done to get the host ready for dpkg.
  returned: when something is to be installed
  type: list
  elements: str
packages_installed:
  description: The packages installed from the repositories (in check mode, that would be).
  returned: with stage=install, and with stage=look where it installed
  type: list
  elements: str
deb_installed:
  description: The name of the .deb installed (in check mode, that would be), or empty.
  returned: with stage=install, and with stage=look where it installed
  type: str
taken_away:
  description: What the end of an install took away (this role's policy, .debs no longer in use).
  returned: with stage=shares or stage=finish
  type: list
  elements: str
folders:
  description: The folders made or set right.
  returned: when the shares are declared
  type: list
  elements: str
accounts:
  description: The names of the accounts made, changed or taken off.
  returned: when the shares are declared or taken off
  type: list
  elements: str
account_settings:
  description: The accounts' own files of settings written or taken away (in check mode, that would be).
  returned: when the shares are declared or taken off
  type: list
  elements: str
min_password_length:
  description: The server's own min password length, which the action plugin holds the passwords to.
  returned: with stage=look, where accounts are listed and the shares are to be there
  type: int
reloaded:
  description: Whether a running smbd was told to read its configuration again.
  returned: when the configuration changed
  type: bool
candidate:
  description: The version of the tool's package that the lists would install.
  returned: with stage=available, where the lists have one
  type: str
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.papyrodesk.shares.plugins.module_utils.accounts import warn_unlisted
from ansible_collections.papyrodesk.shares.plugins.module_utils.declare import present
from ansible_collections.papyrodesk.shares.plugins.module_utils.dpkg import available, install, prepare, tidy
from ansible_collections.papyrodesk.shares.plugins.module_utils.look import look
from ansible_collections.papyrodesk.shares.plugins.module_utils.preview import Preview
from ansible_collections.papyrodesk.shares.plugins.module_utils.removal import absent
from ansible_collections.papyrodesk.shares.plugins.module_utils.sections import Sections

INSTALL_TAG = "the tag papyrodesk_shares_install (or a run without --tags)"


# The module's options, and those that some stages need.
ARGUMENT_SPEC = {
    "stage": {"type": "str", "choices": ["look", "install", "shares", "available", "finish"],
              "required": True},
    "state": {"type": "str", "choices": ["present", "absent"], "default": "present"},
    "sections": {"type": "str"},
    "shares_runs": {"type": "bool", "default": True},
    "install_runs": {"type": "bool", "default": True},
    "packages": {"type": "list", "elements": "str", "default": []},
    "package": {"type": "str", "default": ""},
    "upgrade": {"type": "bool", "default": False},
    "deb_version": {"type": "str", "default": ""},
    "allow_downgrade": {"type": "bool", "default": False},
    "policy": {"type": "str", "default": ""},
    "make_folders": {"type": "bool", "default": True},
    "group": {"type": "str", "default": "root"},
    "mode": {"type": "str", "default": "2770"},
    "deb_source": {"type": "str", "default": ""},
    "accounts": {"type": "list", "elements": "dict", "default": [], "options": {
        "name": {"type": "str", "required": True},
        "password": {"type": "str", "required": True, "no_log": True}}},
    "accounts_absent": {"type": "list", "elements": "str", "default": []},
    "account_names": {"type": "list", "elements": "str", "default": []},
}
REQUIRED_IF = [("stage", "look", ["sections"]), ("stage", "shares", ["sections"])]


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, required_if=REQUIRED_IF,
                           supports_check_mode=True)
    params = module.params
    sections = Sections(params["sections"] or "")
    if params["stage"] == "available":
        available(module)
    if params["stage"] == "finish":
        taken = tidy(module)
        module.exit_json(changed=bool(taken), taken_away=taken)
    if params["stage"] == "install":
        installed, deb = install(module)
        module.exit_json(changed=bool(installed or deb), packages_installed=installed, deb_installed=deb)
    # After an install, its end first: nothing that follows keeps it from happening.
    found = {"taken_away": tidy(module) if params["stage"] == "shares" else []}
    if params["stage"] == "look":
        found.update(look(module, sections))
        if found["needs_install"] and params["install_runs"]:
            found["prepared"] = prepare(module, found)
            module.exit_json(changed=bool(found["prepared"]), **found)
        if found["needs_install"] and found["needed_first"]:
            module.fail_json(msg="the host needs %s first: %s installs it"
                             % (", ".join(found["needed_first"]), INSTALL_TAG), **found)
    # Only the install's tag: after an install, its end alone.
    if not params["shares_runs"]:
        module.exit_json(changed=bool(found["taken_away"]), **found)
    found["needs_install"] = False
    if params["state"] == "absent":
        # Taking the shares off leaves the accounts the role made and that
        # neither list names: said, so that none stays unseen.
        warn_unlisted(module, params["account_names"] + params["accounts_absent"])
    preview = Preview(module)
    try:
        if params["state"] == "present":
            present(module, sections, preview, found)
        absent(module, sections, preview, found)
    finally:
        preview.close()


if __name__ == "__main__":
    main()
