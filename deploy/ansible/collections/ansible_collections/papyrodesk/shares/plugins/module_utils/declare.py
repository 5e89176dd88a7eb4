# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
"""The four shares declared: appended by a run of the tool, under the role's
lock, and checked as the server reads them."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import fcntl
import shutil

from ansible_collections.papyrodesk.shares.plugins.module_utils import paths
from ansible_collections.papyrodesk.shares.plugins.module_utils.accounts import kept_names
from ansible_collections.papyrodesk.shares.plugins.module_utils.files import edit_locked, read_bytes, shown
from ansible_collections.papyrodesk.shares.plugins.module_utils.folders import make_folders
from ansible_collections.papyrodesk.shares.plugins.module_utils.sections import unfinished_length
from ansible_collections.papyrodesk.shares.plugins.module_utils.server import check_shares, dump, reload_server, sent_elsewhere, settings_of
from ansible_collections.papyrodesk.shares.plugins.module_utils.settings import put_settings, settings_to_change, with_include, without_include


def refuse_or_warn(module, sections, config, unfinished):
    """Refuses a configuration whose shares the server would not read, or
    where appending would be wrong; warns of what changes what guests may do."""
    settings = settings_of(config)
    present = [name for name in sections.names if name.lower() in (config or {})]
    why = sent_elsewhere(config)
    if why is None and present and len(present) != len(sections.names) and not unfinished:
        why = ("some of the four shares are there already (%s), not all; appending would add "
               "the others beside them: fix the configuration by hand" % ", ".join(present))
    if why:
        module.fail_json(msg=why)
    if settings["map to guest"].lower() == "never":
        module.warn("map to guest = Never in [global] refuses guests; the shares admit none")
    for name in ("guest account", "force user"):
        if settings[name] == "root":
            module.warn("%s = root in [global]; guests would write to the shares as root" % name)


def looked_up(module, sections, preview):
    """The configuration as the server reads it, its bytes, what a run would
    append, the length of a copy a killed run left unfinished at the end, and
    which of the four shares are there."""
    config, why_not = dump(module)
    before = read_bytes(paths.CONF)
    appended = preview.of(paths.CONF) if preview.program and before is not None else None
    unfinished = unfinished_length(sections, appended)
    there = [name for name in sections.names if name.lower() in (config or {})]
    return config, why_not, before, appended, unfinished, there


def exit_if_there(module, sections, found, unfinished, there, before):
    """Ends the module where the four shares are there already, whole, and the
    accounts' settings are as their list needs them."""
    names = kept_names(module.params["account_names"], module.params["accounts_absent"])
    settled = (before or b"") == wanted_conf(names, before or b"") and \
        not any(settings_to_change(names, sections))
    if not unfinished and len(there) == len(sections.names) and settled:
        module.exit_json(changed=bool(found["folders"] or found["taken_away"]),
                         msg="the four shares are there already", **found)


def wanted_conf(names, data):
    """The configuration's bytes with the accounts' include line where there
    are accounts, and without it where there are none."""
    return with_include(data) if names else without_include(data)


def present(module, sections, preview, found):
    """The four shares there, appended by a run of the tool, and the accounts'
    settings in them."""
    # Whether the shares are there already only testparm tells: without it a
    # run would append a copy each time. A check run shows what a run that
    # has it (as the role's, which installs it first) appends.
    if not module.check_mode and shutil.which("testparm") is None:
        module.fail_json(msg="declaring the shares needs testparm, to tell whether they are there "
                         "already: install samba-common-bin; %s is unchanged" % paths.CONF, **found)
    names = kept_names(module.params["account_names"], module.params["accounts_absent"])
    config, why_not, before, appended, unfinished, there = looked_up(module, sections, preview)
    if preview.said:
        module.warn(preview.said)
    refuse_or_warn(module, sections, config, unfinished)
    found["folders"] = make_folders(module, sections, config) if module.params["make_folders"] else []
    exit_if_there(module, sections, found, unfinished, there, before)

    # Two plays at once: the second waits here, and then finds the shares.
    # A check run only reads, and leaves no lock file behind.
    lock = None
    if not module.check_mode:
        try:
            lock = open(paths.LOCK, "a")
        except OSError as error:
            module.fail_json(msg="cannot open the role's lock %s: %s" % (paths.LOCK, error.strerror),
                             **found)
        fcntl.flock(lock, fcntl.LOCK_EX)
        config, why_not, before, appended, unfinished, there = looked_up(module, sections, preview)
        # Another play may have made or taken off an account meanwhile: its
        # settings are worked out with what is there now.
        names = kept_names(module.params["account_names"], module.params["accounts_absent"])
    try:
        exit_if_there(module, sections, found, unfinished, there, before)
        whole = not unfinished and len(there) == len(sections.names)
        if not unfinished and not whole:
            if there:
                module.fail_json(msg="some of the four shares are there already (%s), not all"
                                 % ", ".join(there), **found)
            if config is None and before is not None and shutil.which("testparm"):
                module.fail_json(msg="the server cannot load %s: %s" % (paths.CONF, why_not), **found)
        if module.check_mode:
            after = before
            if not whole:
                if appended is None:
                    # No /etc/samba yet, which comes with samba-common, its stock
                    # file ending in a line feed; or no preview to ask.
                    if before is not None:
                        module.warn("the diff shows the sections as the file's end, not the exact "
                                    "bytes: %s" % preview.why_not)
                    appended = sections.data
                after = (before or b"") + appended
            after = wanted_conf(names, after or b"")
            found["account_settings"] = put_settings(module, names, sections)
        else:
            if not whole:
                rc, _, err = module.run_command([paths.TOOL])
                if rc != 0:
                    module.fail_json(msg=err.strip() or "papyrodesk-shares exited with status %d" % rc,
                                     rc=rc, **found)
            # The files first: a session that begins once the line is there finds them.
            found["account_settings"] = put_settings(module, names, sections)
            edit_locked(module, lambda data: wanted_conf(names, data),
                        lambda path: checked_shares(module, sections, found, path))
            after = read_bytes(paths.CONF)
            checked_shares(module, sections, found)
            if after != before:
                found["reloaded"] = reload_server(module)
    finally:
        if lock:
            lock.close()
    module.exit_json(changed=True, diff={"before": shown(before), "after": shown(after),
                                         "before_header": paths.CONF, "after_header": paths.CONF}, **found)


def checked_shares(module, sections, found, path=None):
    """Fails the host unless the configuration at `path` (the server's own by
    default) has the four shares as the sections set them."""
    config, why = dump(module, path)
    wrong = check_shares(sections, config) if config is not None else [why]
    if wrong:
        module.fail_json(msg="after the run: " + "; ".join(wrong), changed=True, **found)
