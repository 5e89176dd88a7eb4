# -*- coding: utf-8 -*-
"""The controller's side of the accounts module: the accounts checked here,
and each password turned into its NT hash, which is all the host gets."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible.plugins.action import ActionBase
from ansible_collections.papyrodesk.shares.plugins.plugin_utils.accounts import hashed, problems


def accounts_arguments(args):
    """The accounts module's arguments from these, or the problems with them."""
    accounts, absent = args.get("accounts") or [], args.get("absent") or []
    found = problems(accounts, absent)
    if found:
        return None, found
    given = dict(args, accounts=hashed(accounts), absent=list(absent))
    return given, []


class ActionModule(ActionBase):
    _supports_check_mode = True

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        args, found = accounts_arguments(self._task.args)
        if found:
            result.update(failed=True, msg="; ".join(found))
            return result
        result.update(self._execute_module(module_args=args, task_vars=task_vars))
        return result
