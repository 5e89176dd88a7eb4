# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
"""The shares taken off: every copy of the tool's sections, and nothing else."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import fcntl
import os
import shutil

from ansible_collections.papyrodesk.shares.plugins.module_utils import paths
from ansible_collections.papyrodesk.shares.plugins.module_utils.files import is_mount_point, on_copy, replace_file, shown
from ansible_collections.papyrodesk.shares.plugins.module_utils.sections import others, remnants, unfinished_length, why_still_served, without_copies
from ansible_collections.papyrodesk.shares.plugins.module_utils.server import dump, dump_of_bytes, reload_server
from ansible_collections.papyrodesk.shares.plugins.module_utils.settings import put_settings, without_include


def checked(module, config_before, sections):
    """A check of the file the removal leaves, given its path, which gives its dump;
    refuses one the server would not load, or whose other sections would
    read differently from before."""
    def check(path):
        config, why = dump(module, path)
        if config is None:
            module.fail_json(msg="without the shares, %s would not load: %s; it is unchanged"
                             % (paths.CONF, why))
        if config_before is not None and others(config_before, sections) != others(config, sections):
            module.fail_json(msg="without the shares, other sections of %s would read "
                             "differently: it is unchanged" % paths.CONF)
        return config
    return check


def absent(module, sections, preview, found):
    """The shares taken off: each of the four sections that is the tool's
    byte for byte and starts a line, a copy a killed run left unfinished at
    the end, and the rest of a copy that another writer wrote over the first
    of; nothing else. A share of the four that the server still
    serves afterwards fails the host, named with why."""
    path = os.path.realpath(paths.CONF)
    if os.path.exists(path) and shutil.which("testparm") is None:
        module.fail_json(msg="taking the shares off needs testparm, from samba-common-bin, to "
                         "check the file it leaves and that no share of the four is still "
                         "served: install samba-common-bin; %s is unchanged" % paths.CONF, **found)
    try:
        conf = open(path, "rb")
    except FileNotFoundError:
        found["account_settings"] = put_settings(module, [], sections)
        module.exit_json(changed=bool(found["taken_away"] or found["account_settings"]),
                         msg="%s is missing" % paths.CONF, **found)
    with conf:
        # The lock each run of the tool takes: none appends meanwhile.
        fcntl.flock(conf, fcntl.LOCK_EX)
        held = os.fstat(conf.fileno())
        named = os.stat(path)
        if (held.st_dev, held.st_ino) != (named.st_dev, named.st_ino):
            module.fail_json(msg="%s was replaced as it was read: run again" % paths.CONF, **found)
        before = conf.read()
        if not preview.program:
            module.warn("a copy that a killed run left unfinished at the file's end cannot be "
                        "told: %s" % preview.why_not)
        # An end that a run would refuse (a last line carried on too many
        # times) holds no unfinished copy.
        appended = preview.of_bytes(before, refused=True) if preview.program else None
        unfinished = unfinished_length(sections, appended)
        # The rest of a copy that another writer wrote over comes off only
        # where its bytes start a line: bytes of a line of that writer's may
        # be the same as the section's by chance.
        rests = remnants(sections, before)
        joined = [(start, end) for start, end, glued in rests if glued]
        if joined:
            start, end = joined[0]
            module.fail_json(msg="the last %d bytes of a copy of the sections, at offset %d of %s, "
                             "continue a line of another program's, whose section has taken "
                             "their lines: take them off by hand; it is unchanged"
                             % (end - start, start, paths.CONF), **found)
        base = before
        for start, end, _ in reversed(rests):
            base = base[:start] + base[end:]
            module.warn("took off the last %d bytes of a copy of the sections at offset %d of "
                        "%s, which another program had written over the first of; the section "
                        "before them had taken their lines" % (end - start, start, paths.CONF))
        # The accounts' include line goes with the shares it sets.
        after = without_include(without_copies(sections, base, unfinished))
        if after == before:
            config_after, why = dump(module)
            if config_after is None:
                module.fail_json(msg="cannot tell whether the shares are still served: %s" % why,
                                 **found)
        else:
            # A file that a killed run left unfinished may not load: its
            # other sections are those of the file without that copy.
            config_before = None
            if not rests:
                config_before, _ = dump(module)
            if config_before is None:
                config_before, _ = dump_of_bytes(module, base[:len(base) - unfinished])
            check = checked(module, config_before, sections)
            if module.check_mode:
                config_after = on_copy(module, after, check)
                # As the run will find it: a new file renamed over the path,
                # or the file itself written in place.
                renamed = os.access(os.path.dirname(path), os.W_OK) and not is_mount_point(path)
                if not renamed and not os.access(path, os.W_OK):
                    module.fail_json(msg="cannot take the shares off %s: no new file can take "
                                     "its place, and it cannot be written in place either; it "
                                     "is unchanged" % paths.CONF, **found)
            else:
                try:
                    config_after = replace_file(module, path, after, held, check)
                except OSError as error:
                    module.fail_json(msg="cannot take the shares off %s: %s%s; it is unchanged"
                                     % (paths.CONF, error.strerror,
                                        " (%s)" % error.filename if error.filename else ""),
                                     **found)
    found["account_settings"] = put_settings(module, [], sections)
    diff = {"before": shown(before), "after": shown(after), "before_header": paths.CONF,
            "after_header": paths.CONF} if after != before else {}
    if after != before:
        found["reloaded"] = reload_server(module)
    served = [name for name in sections.names if name.lower() in config_after]
    if served:
        module.fail_json(msg="still served to guests after the tool's sections came off: "
                         + "; ".join(why_still_served(name, after) for name in served)
                         + ": take them off by hand", changed=after != before, diff=diff,
                         **found)
    if after == before:
        module.exit_json(changed=bool(found["taken_away"] or found["account_settings"]),
                         msg="no copy of the sections is in %s" % paths.CONF, **found)
    module.exit_json(changed=True, diff=diff, **found)
