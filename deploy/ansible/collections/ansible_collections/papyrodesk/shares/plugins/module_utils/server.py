# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
"""The file server's reading of its configuration, as testparm dumps it, and
the running smbd told to read it again."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import re
import shutil

from ansible_collections.papyrodesk.shares.plugins.module_utils import paths
from ansible_collections.papyrodesk.shares.plugins.module_utils.files import on_copy


GLOBALS = ["guest account", "config backend", "config file", "map to guest", "force user"]


def as_dumped(value):
    """A value as testparm dumps it: its booleans as Yes and No."""
    return {"yes": "Yes", "true": "Yes", "no": "No", "false": "No"}.get(value.lower(), value)


def dump(module, path=None):
    """The configuration at `path` (the server's own by default) as testparm
    reads it, defaults included: a dict of sections by their lower-case
    names, each a dict of parameters; or None with testparm's words when it
    cannot load the file."""
    path = path or paths.CONF
    if not os.path.exists(path):
        return None, "%s is missing" % path
    if shutil.which("testparm") is None:
        return None, "testparm is not installed"
    rc, out, err = module.run_command(["testparm", "-s", "-v", path])
    if rc != 0:
        return None, (err.strip().splitlines() or ["testparm failed"])[-1]
    sections, current = {}, None
    for line in out.splitlines():
        header = re.match(r"^\[(.*)\]$", line)
        parameter = re.match(r"^\s+(\S.*?) =(?: (.*))?$", line)
        if header:
            current = sections.setdefault(header.group(1).lower(), {"name": header.group(1)})
        elif current is not None and parameter:
            current[parameter.group(1)] = (parameter.group(2) or "").strip()
    return sections, ""


def dump_of_bytes(module, data):
    """The dump of a configuration of these bytes, as dump() gives it."""
    return on_copy(module, data, lambda path: dump(module, path))


def settings_of(config):
    return {name: (config or {}).get("global", {}).get(name, "") for name in GLOBALS}


def sent_elsewhere(config):
    """Why the server would read its shares from somewhere other than its
    file, from its [global] as dumped; None where it reads them there."""
    settings = settings_of(config)
    backend, other = settings["config backend"], settings["config file"]
    if backend == "registry":
        return ("config backend = registry in [global]: the server reads its shares from the "
                "registry and would ignore those appended to %s" % paths.CONF)
    if other not in ("", paths.CONF):
        return ("config file = %s in [global]: the server reads that file and would ignore the "
                "shares appended to %s" % (other, paths.CONF))
    return None


def check_shares(sections, config):
    """What is wrong with the four shares as the server reads them, if anything."""
    wrong = []
    defaults = (config or {}).get("global", {})
    for name, parameters in sections.shares:
        section = (config or {}).get(name.lower())
        if section is None:
            wrong.append("[%s] is missing" % name)
            continue
        # A share lists only what it sets itself; the rest it takes from
        # [global], which the dump shows whole.
        for key, value in parameters.items():
            got = section.get(key, defaults.get(key))
            if got != as_dumped(value):
                wrong.append("[%s] %s is '%s', not '%s'" % (name, key, got, as_dumped(value)))
    return wrong


def reload_server(module):
    """Has a running smbd read its configuration again, for the connections it
    has open; starts none. Whether one was told."""
    if module.check_mode or shutil.which("smbcontrol") is None:
        return False
    rc, _, _ = module.run_command(["smbcontrol", "smbd", "ping"])
    if rc != 0:
        return False
    rc, _, err = module.run_command(["smbcontrol", "smbd", "reload-config"])
    if rc != 0:
        module.warn("smbd runs, but did not take the order to read its configuration again: %s"
                    % err.strip())
    return rc == 0
