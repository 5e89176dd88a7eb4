# -*- coding: utf-8 -*-
"""The controller's side of the module: before the look at a host, the role's
variables checked here, where they are, in the same task; then the module,
and in the same task the accounts, in a call of their own whose only secrets
are the NT hashes worked out here and whose result holds only names."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os

from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase
from ansible_collections.papyrodesk.shares.plugins.action.accounts import accounts_arguments
from ansible_collections.papyrodesk.shares.plugins.plugin_utils.variables import PREFIX, READ, problems

ACCOUNTS = "papyrodesk.shares.accounts"


class ActionModule(ActionBase):
    _supports_check_mode = True
    _supports_async = True

    def checked(self, args, task_vars):
        """The accounts call's arguments, and what is wrong with the role's
        variables (before the look) or with the accounts."""
        if args.get("stage") == "look":
            names = [name for name in task_vars if name.startswith(PREFIX)]
            values = {name: self._templar.template(task_vars[name]) for name in READ
                      if name in task_vars}
            found = problems(names, values, os.path.isfile)
            if found:
                return None, found
        return accounts_arguments({
            "accounts": args.pop("accounts", None) or [], "absent": args.pop("accounts_absent", None) or [],
            "state": args.get("state", "present"), "group": args.get("group", "root"),
            "sections": args.get("sections") or ""})

    def module_call(self, args, task_vars):
        """The module, with the tool's .deb on the controller copied first to
        a temporary place on the host, taken away again after the call."""
        source = args.get("deb_source")
        if args.get("stage") != "shares" or not source:
            return self._execute_module(module_args=args, task_vars=task_vars,
                                        wrap_async=self._task.async_val)
        tmp = self._make_tmp_path()
        try:
            remote = self._connection._shell.join_path(tmp, os.path.basename(source))
            self._transfer_file(source, remote)
            self._fixup_perms2((tmp, remote))
            args["deb_source"] = remote
            return self._execute_module(module_args=args, task_vars=task_vars)
        finally:
            self._remove_tmp_path(tmp)

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        task_vars = task_vars or {}
        args = dict(self._task.args)
        stage = args.get("stage")
        given, found = self.checked(args, task_vars)
        if found:
            result.update(failed=True, msg="; ".join(found))
            return result
        args["account_names"] = [account["name"] for account in given["accounts"]]
        wanted = bool(given["accounts"] or given["absent"]) and stage in ("look", "shares") and \
            boolean(args.get("shares_runs", True), strict=False)

        def accounts_call():
            return self._execute_module(module_name=ACCOUNTS, module_args=given, task_vars=task_vars)

        # After an install, the accounts first: a client that signs needs them
        # as soon as the shares are there. In the look, the module first:
        # samba may be still to come, and the look refuses what it cannot take.
        made = accounts_call() if wanted and stage == "shares" else None
        if made is not None and made.get("failed"):
            result.update(made)
            return result
        result.update(self.module_call(args, task_vars))
        if wanted and stage == "look" and not result.get("failed") and not result.get("needs_install"):
            made = accounts_call()
            if made.get("failed"):
                result.update(failed=True, msg=made.get("msg", ""))
        if made is not None:
            result["accounts"] = made.get("accounts", [])
            result["changed"] = bool(result.get("changed") or made.get("changed"))
            if made.get("warnings"):
                result["warnings"] = result.get("warnings", []) + made["warnings"]
            if made.get("diff"):
                # Ansible shows a list of diffs one after the other.
                result["diff"] = [diff for diff in (result.get("diff"), made["diff"]) if diff]
        return result
