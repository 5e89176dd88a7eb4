# Records what each task did on each host, and the play's recap, as JSON in
# the file that FLEET_RECORD names: the fleet test reads its verdicts there.

import json
import os

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = """
name: fleet_record
type: aggregate
short_description: Record each task's result per host as JSON, for the fleet test
description:
  - Writes the results and the recap to the file named by FLEET_RECORD.
"""


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "fleet_record"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super().__init__()
        self.tasks = []

    def _record(self, result, status):
        outcome = result._result
        messages = [r.get("msg", "") for r in outcome.get("results", []) if r.get("failed")]
        self.tasks.append({
            "host": result._host.get_name(),
            "task": result._task.get_name(),
            "status": status,
            "changed": bool(outcome.get("changed")),
            "msg": "; ".join(messages) or str(outcome.get("msg", "")),
            "diff": outcome.get("diff"),
        })

    def v2_runner_on_ok(self, result):
        self._record(result, "ok")

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, "failed")

    def v2_runner_on_skipped(self, result):
        self._record(result, "skipped")

    def v2_runner_on_unreachable(self, result):
        self._record(result, "unreachable")

    def v2_playbook_on_stats(self, stats):
        recap = {host: stats.summarize(host) for host in sorted(stats.processed)}
        with open(os.environ["FLEET_RECORD"], "w", encoding="utf-8") as record:
            json.dump({"tasks": self.tasks, "stats": recap}, record, indent=1)
