# -*- coding: utf-8 -*-
"""The controller's side of the module: before the look at a host, the role's
variables checked here, where they are, in the same task; then the module;
after a look that found something to install, with the .deb given, the .deb
copied to the host and the install and the shares in calls of their own; and
in the same task the accounts, in a call of their own whose only secrets are
the NT hashes worked out here and whose result holds only names."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os

from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase
from ansible_collections.papyrodesk.shares.plugins.action.accounts import accounts_arguments
from ansible_collections.papyrodesk.shares.plugins.plugin_utils.variables import PREFIX, READ, problems

ACCOUNTS = "papyrodesk.shares.accounts"


def said(*results):
    """The warnings of these calls, in their order."""
    return [warning for result in results for warning in result.get("warnings", [])]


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

    def copied(self, source):
        """The .deb on the controller copied to a temporary place on the host,
        which the end of the task takes away (ActionBase.cleanup); its path
        there."""
        tmp = self._connection._shell.tmpdir or self._make_tmp_path()
        remote = self._connection._shell.join_path(tmp, os.path.basename(source))
        self._transfer_file(source, remote)
        self._fixup_perms2((tmp, remote))
        return remote

    def installed(self, args, looked, task_vars, accounts_call):
        """After a look that found something to install, with the .deb given:
        the install, the accounts and the shares, in this same task, each a
        call of its own. Where the install fails, its end, and the failure."""
        remote = self.copied(args["deb_source"])
        done = self._execute_module(module_args={
            "stage": "install", "packages": looked.get("missing", []),
            "deb_source": remote if looked.get("deb_to_install") else "",
            "allow_downgrade": args.get("allow_downgrade", False)}, task_vars=task_vars)
        made = accounts_call() if accounts_call and not done.get("failed") else None
        failed = done if done.get("failed") else made if made is not None and made.get("failed") else None
        if failed is not None:
            # The end of the install, as the rescue of an install by name has it.
            self._execute_module(module_args={"stage": "finish", "policy": args.get("policy", "")},
                                 task_vars=task_vars)
            return dict(failed, changed=True, warnings=said(looked, done, made or {})), None
        shares = dict(args, stage="shares", deb_source=remote)
        for name in ("install_runs", "packages", "package", "upgrade", "deb_version"):
            shares.pop(name, None)
        result = self._execute_module(module_args=shares, task_vars=task_vars)
        result["changed"] = bool(result.get("changed") or done.get("changed") or looked.get("changed"))
        result.update(packages_installed=done.get("packages_installed", []),
                      deb_installed=done.get("deb_installed", ""),
                      prepared=looked.get("prepared", []), needs_install=False,
                      warnings=said(looked, done, result))
        return result, made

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
        args["accounts_absent"] = list(given["absent"])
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
        # The look keeps the .deb for the install that may follow.
        deb = args.pop("deb_source", "") if stage == "look" else ""
        result.update(self._execute_module(module_args=args, task_vars=task_vars,
                                           wrap_async=self._task.async_val))
        if stage == "look" and deb and result.get("needs_install") and not result.get("failed"):
            done, made = self.installed(dict(args, deb_source=deb), result, task_vars,
                                        accounts_call if wanted else None)
            result.update(done)
        elif wanted and stage == "look" and not result.get("failed") and not result.get("needs_install"):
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
