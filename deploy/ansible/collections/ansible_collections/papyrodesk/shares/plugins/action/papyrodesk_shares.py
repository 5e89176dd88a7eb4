# -*- coding: utf-8 -*-
"""The controller's side of the module: before the look at a host, the role's
variables checked here, where they are, in the same task; then the module."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os

from ansible.plugins.action import ActionBase
from ansible_collections.papyrodesk.shares.plugins.plugin_utils.variables import PREFIX, READ, problems


class ActionModule(ActionBase):
    _supports_check_mode = True
    _supports_async = True

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        task_vars = task_vars or {}
        if self._task.args.get("stage") == "look":
            names = [name for name in task_vars if name.startswith(PREFIX)]
            values = {name: self._templar.template(task_vars[name]) for name in READ
                      if name in task_vars}
            found = problems(names, values, os.path.isfile)
            if found:
                result.update(failed=True, msg="; ".join(found))
                return result
        result.update(self._execute_module(task_vars=task_vars, wrap_async=self._task.async_val))
        return result
