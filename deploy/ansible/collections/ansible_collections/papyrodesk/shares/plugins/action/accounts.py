# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
"""The controller's side of the accounts module: the accounts checked here,
and each password turned into its NT hash, which is all the host gets."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import re

from ansible.plugins.action import ActionBase
from ansible_collections.papyrodesk.shares.plugins.plugin_utils.accounts import hashed, problems, too_short

# The bytes the tool appends, which name the four folders, as the collection ships them.
SHIPPED_SECTIONS = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "roles",
                                "papyrodesk_shares", "files", "shares.conf")


def accounts_arguments(args, least=None):
    """The accounts module's arguments from these, or the problems with them;
    `least`, where known, the server's min password length."""
    accounts, absent = args.get("accounts") or [], args.get("absent") or []
    found = problems(accounts, absent)
    if not found and least is not None:
        found = [why for why in [too_short(accounts, least)] if why]
    if found:
        return None, found
    given = dict(args, accounts=hashed(accounts), absent=list(absent))
    if not given.get("sections"):
        with open(SHIPPED_SECTIONS) as shipped:
            given["sections"] = shipped.read()
    return given, []


class ActionModule(ActionBase):
    _supports_check_mode = True

    def least(self):
        """The server's min password length, which importing a hash does not
        check, as the host's pdbedit says it (5 without samba)."""
        if not self._task.args.get("accounts"):
            return None
        done = self._low_level_execute_command(
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin pdbedit -P 'min password length' 2>/dev/null",
            sudoable=True)
        found = re.search(r"value is: (\d+)", done.get("stdout", "")) if done.get("rc") == 0 else None
        return int(found.group(1)) if found else 5

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        args, found = accounts_arguments(self._task.args)
        if not found:
            args, found = accounts_arguments(self._task.args, self.least())
        if found:
            result.update(failed=True, msg="; ".join(found))
            return result
        result.update(self._execute_module(module_args=args, task_vars=task_vars))
        return result
