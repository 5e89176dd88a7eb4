# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
"""The controller's side of the module: before the look at a host, the role's
variables checked here, where they are, in the same task; then the module;
after a look that found something to install, with the .deb given, the .deb
copied to the host and the install and the shares in calls of their own; and
in the same task, once the shares call has passed, the accounts, in a call of
their own whose only secrets are the NT hashes worked out here and whose
result holds only names. The accounts come from the play's variables, never
from the task's arguments, which a callback may print."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os

from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase
from ansible_collections.papyrodesk.shares.plugins.action.accounts import SHIPPED_SECTIONS, accounts_arguments
from ansible_collections.papyrodesk.shares.plugins.plugin_utils.accounts import too_short
from ansible_collections.papyrodesk.shares.plugins.plugin_utils.variables import PREFIX, READ, problems

ACCOUNTS = "papyrodesk.shares.accounts"


def said(*results):
    """The warnings of these calls, in their order, each once."""
    return list(dict.fromkeys(warning for result in results for warning in result.get("warnings", [])))


class ActionModule(ActionBase):
    _supports_check_mode = True
    _supports_async = True

    def listed(self, args, task_vars, name):
        """The task's own argument `name`, or else the role's variable of it."""
        if name in args:
            return args.pop(name) or []
        return self._templar.template(task_vars.get(PREFIX + name, [])) or []

    def checked(self, args, task_vars):
        """The accounts as listed, the accounts call's arguments, and what is
        wrong with the role's variables (before the look) or with the accounts."""
        if args.get("stage") == "look":
            names = [name for name in task_vars if name.startswith(PREFIX)]
            values = {name: self._templar.template(task_vars[name]) for name in READ
                      if name in task_vars}
            found = problems(names, values, os.path.isfile)
            if found:
                return None, None, found
        accounts = self.listed(args, task_vars, "accounts")
        given, found = accounts_arguments({
            "accounts": accounts, "absent": self.listed(args, task_vars, "accounts_absent"),
            "state": args.get("state", "present"), "group": args.get("group", "root"),
            "sections": args.get("sections") or ""})
        return accounts, given, found

    def copied(self, source):
        """The .deb on the controller copied to a temporary place on the host,
        which the end of the task takes away (ActionBase.cleanup); its path
        there."""
        tmp = self._connection._shell.tmpdir or self._make_tmp_path()
        remote = self._connection._shell.join_path(tmp, os.path.basename(source))
        self._transfer_file(source, remote)
        self._fixup_perms2((tmp, remote))
        return remote

    def installed(self, args, looked, task_vars):
        """After a look that found something to install, with the .deb given:
        the install and the shares, in this same task, each a call of its
        own. Where the install fails, its end, and the failure."""
        remote = self.copied(args["deb_source"])
        done = self._execute_module(module_args={
            "stage": "install", "packages": looked.get("missing", []),
            "deb_source": remote if looked.get("deb_to_install") else "",
            "allow_downgrade": args.get("allow_downgrade", False)}, task_vars=task_vars)
        if done.get("failed"):
            # The end of the install, as the rescue of an install by name has it.
            self._execute_module(module_args={"stage": "finish", "policy": args.get("policy", "")},
                                 task_vars=task_vars)
            return dict(done, changed=True, warnings=said(looked, done))
        shares = dict(args, stage="shares", deb_source=remote)
        for name in ("install_runs", "packages", "package", "upgrade", "deb_version"):
            shares.pop(name, None)
        result = self._execute_module(module_args=shares, task_vars=task_vars)
        result["changed"] = bool(result.get("changed") or done.get("changed") or looked.get("changed"))
        result.update(packages_installed=done.get("packages_installed", []),
                      deb_installed=done.get("deb_installed", ""),
                      prepared=looked.get("prepared", []), needs_install=False,
                      warnings=said(looked, done, result))
        return result

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        task_vars = task_vars or {}
        args = dict(self._task.args)
        stage = args.get("stage")
        if stage in ("look", "shares") and not args.get("sections"):
            with open(SHIPPED_SECTIONS) as shipped:
                args["sections"] = shipped.read()
        accounts, given, found = self.checked(args, task_vars)
        if found:
            result.update(failed=True, msg="; ".join(found))
            return result
        args["account_names"] = [account["name"] for account in given["accounts"]]
        args["accounts_absent"] = list(given["absent"])
        wanted = bool(given["accounts"] or given["absent"]) and stage in ("look", "shares") and \
            boolean(args.get("shares_runs", True), strict=False)
        # The look keeps the .deb for the install that may follow.
        deb = args.pop("deb_source", "") if stage == "look" else ""
        result.update(self._execute_module(module_args=args, task_vars=task_vars,
                                           wrap_async=self._task.async_val))
        if stage == "look" and deb and result.get("needs_install") and not result.get("failed"):
            result.update(self.installed(dict(args, deb_source=deb), result, task_vars))
        # The accounts once the shares' call has refused nothing: a refusal
        # leaves no account made. The server's own min password length came
        # with the look.
        if not wanted or result.get("failed") or result.get("needs_install"):
            return result
        looked = result if stage == "look" else task_vars.get(PREFIX + "host") or {}
        why = too_short(accounts, looked.get("min_password_length") or 0)
        made = {"failed": True, "msg": why} if why else \
            self._execute_module(module_name=ACCOUNTS, module_args=given, task_vars=task_vars)
        if made.get("failed"):
            result.update(failed=True, msg=made.get("msg", ""))
        result["accounts"] = made.get("accounts", [])
        result["changed"] = bool(result.get("changed") or made.get("changed"))
        if made.get("warnings"):
            result["warnings"] = said(result, made)
        if made.get("diff"):
            # Ansible shows a list of diffs one after the other.
            result["diff"] = [diff for diff in (result.get("diff"), made["diff"]) if diff]
        return result
