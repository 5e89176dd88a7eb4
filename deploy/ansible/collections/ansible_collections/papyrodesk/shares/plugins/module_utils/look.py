# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
"""The first look at a host: what is installed, what must come first, and a
host the role cannot work on refused."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import grp
import importlib.util
import os
import re

from ansible_collections.papyrodesk.shares.plugins.module_utils import paths
from ansible_collections.papyrodesk.shares.plugins.module_utils.accounts import min_length, names_taken
from ansible_collections.papyrodesk.shares.plugins.module_utils.dpkg import dpkg_interrupted
from ansible_collections.papyrodesk.shares.plugins.module_utils.files import read_bytes
from ansible_collections.papyrodesk.shares.plugins.module_utils.folders import not_a_folder
from ansible_collections.papyrodesk.shares.plugins.module_utils.server import dump, sent_elsewhere, settings_of


def look(module, sections):
    params = module.params
    # Everything below, from dpkg to the configuration, is root's.
    if os.geteuid() != 0:
        module.fail_json(msg="the role must run as root: give the play (or the role) become: true")
    names = list(dict.fromkeys(params["packages"] + [paths.TOOL_PACKAGE, "samba"]))
    _, out, _ = module.run_command(
        ["dpkg-query", "-W", "-f=${Package} ${db:Status-Status} ${Version}\\n"] + names)
    installed = {name: "" for name in names}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] == "installed":
            installed[fields[0]] = fields[2]
    policy = read_bytes(paths.POLICY)
    found = {
        "installed": installed,
        "policy_exists": policy is not None,
        "policy_ours": policy == params["policy"].encode(),
        "interrupted": dpkg_interrupted(module),
        # ansible.builtin.apt installs it itself in a real run; check mode cannot.
        "python_apt": importlib.util.find_spec("apt") is not None,
    }
    if params["make_folders"] and params["state"] == "present":
        try:
            grp.getgrnam(params["group"])
        except KeyError:
            module.fail_json(msg="papyrodesk_shares_folder_group: no group %s on the host"
                             % params["group"], **found)
        roots = {os.path.dirname(folder) for folder in sections.folders}
        for path in sorted(roots) + sections.folders:
            why = not_a_folder(path, path in roots)
            if why:
                module.fail_json(msg=why, **found)
    tool = installed[paths.TOOL_PACKAGE]
    deb_version = params["deb_version"]
    found["deb_to_install"] = bool(deb_version) and re.sub(r"^[0-9]+:", "", tool) != deb_version
    if found["deb_to_install"] and tool and not params["allow_downgrade"]:
        rc, _, _ = module.run_command(["dpkg", "--compare-versions", tool, "gt", deb_version])
        if rc == 0:
            module.fail_json(msg="the host has papyrodesk-shares %s, newer than the .deb's %s: "
                             "set papyrodesk_shares_allow_downgrade to install the older one"
                             % (tool, deb_version), **found)
    found["missing"] = [name for name in params["packages"] if not installed[name]]
    found["by_name"] = bool(params["package"]) and (not tool or params["upgrade"])
    # What the shares need first; a policy a lost run left is only tidied up.
    found["needed_first"] = found["missing"] + (
        [paths.TOOL_PACKAGE] if found["by_name"] or found["deb_to_install"] else []) + (
        ["dpkg --configure -a"] if found["interrupted"] else [])
    # Taking the shares off needs nothing installed.
    found["needs_install"] = params["state"] == "present" and bool(
        found["needed_first"] or found["policy_ours"])
    # What the server's [global] refuses, before anything is installed or
    # any account made: read where there is something to install first, or
    # accounts (the guest account is not a name for one); else the shares'
    # own call refuses it before it changes anything.
    config = None
    if params["state"] == "present" and (params["account_names"] or found["needs_install"]):
        config, _ = dump(module)
        why = sent_elsewhere(config)
        if why:
            module.fail_json(msg=why, **found)
    if params["account_names"] and params["state"] == "present":
        taken = names_taken(module, params["account_names"], settings_of(config)["guest account"])
        if taken:
            module.fail_json(msg="papyrodesk_shares_accounts: %s; give the client account another "
                             "name" % "; ".join(taken), **found)
        if not installed["samba"] and "samba" not in params["packages"]:
            module.fail_json(msg="papyrodesk_shares_accounts are the server's: samba is not "
                             "installed (install it, or set papyrodesk_shares_install_samba)", **found)
        found["min_password_length"] = min_length(module)
    return found
