# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
"""The accounts' own settings in the four shares: what an account makes there
is the folders' group's to change, move and delete. The four sections carry no
masks, so each account gets a file of its own that sets them in the four
shares, and one include line that smbd reads as each session begins (%U is
the session's user name, in lower case and with no slash). The line stands
at the file's end, after a [global] header of its own: the shares it opens
again are there by then, as they must be for testparm and for smbd to take
the masks, and no section of the administrator's takes it in."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import re
import tempfile

from ansible_collections.papyrodesk.shares.plugins.module_utils import paths
from ansible_collections.papyrodesk.shares.plugins.module_utils.files import read_bytes

NOTE = b"# The papyrodesk_shares role's accounts: their own settings in the four shares.\n"


def include_line():
    return b"include = " + paths.ACCOUNT_SETTINGS.encode() + b"/%U.conf\n"


def include_block():
    """What the role adds to the file: a comment, a [global] header, whatever
    section comes before, and the include line."""
    return NOTE + b"[global]\n" + include_line()


def settings_of_accounts(sections):
    """An account's file: each of the four shares with the masks that leave
    what the account makes to the folders' group too, then [global] again,
    so that whatever follows the include line stays global."""
    text = "".join("[%s]\n   create mask = 0770\n   directory mask = 2770\n" % name
                   for name in sections.names)
    return (text + "[global]\n").encode()


def without_include(data):
    """These bytes without the role's include line, wherever it starts a line
    (an earlier release put it at the end of [global], with no header)."""
    return re.sub(b"(?m)^" + re.escape(NOTE) + rb"(?:\[global\]\n)?" + re.escape(include_line()),
                  b"", data)


def with_include(data):
    """These bytes with the role's include line as their end, after the four
    shares and whatever else the file holds; as they are where it is there."""
    base = without_include(data)
    if base and not base.endswith(b"\n"):
        base += b"\n"
    # A last line carried on (a backslash at its end) would take the header
    # in: an empty line ends it.
    if base[:-1].rpartition(b"\n")[2].rstrip().endswith(b"\\"):
        base += b"\n"
    return base + include_block()


def account_files(names):
    """The account files that should be there, by path."""
    return {os.path.join(paths.ACCOUNT_SETTINGS, name.lower() + ".conf") for name in names}


def settings_to_change(names, sections):
    """The account files to write and those to take away, for these accounts."""
    wanted = account_files(names)
    text = settings_of_accounts(sections)
    try:
        there = {os.path.join(paths.ACCOUNT_SETTINGS, name) for name in os.listdir(paths.ACCOUNT_SETTINGS)}
    except FileNotFoundError:
        there = set()
    write = sorted(path for path in wanted if read_bytes(path) != text)
    remove = sorted(there - wanted)
    return write, remove


def put_settings(module, names, sections):
    """The account files written or taken away as these accounts need them
    (in check mode, only said); the folder goes with the last of them.
    Returns the paths changed."""
    write, remove = settings_to_change(names, sections)
    if module.check_mode or not (write or remove):
        return write + remove
    text = settings_of_accounts(sections)
    try:
        if write:
            os.makedirs(paths.ACCOUNT_SETTINGS, 0o755, exist_ok=True)
        for path in write:
            fd, new = tempfile.mkstemp(dir=paths.ACCOUNT_SETTINGS, prefix=".new.")
            with os.fdopen(fd, "wb") as out:
                out.write(text)
                out.flush()
                os.fsync(out.fileno())
            os.chmod(new, 0o644)
            os.rename(new, path)
        for path in remove:
            os.unlink(path)
        if not names and os.path.isdir(paths.ACCOUNT_SETTINGS) and not os.listdir(paths.ACCOUNT_SETTINGS):
            os.rmdir(paths.ACCOUNT_SETTINGS)
    except OSError as error:
        module.fail_json(msg="cannot set the accounts' settings in %s: %s"
                         % (paths.ACCOUNT_SETTINGS, error.strerror), changed=True)
    return write + remove


def remove_settings(module, names):
    """The files of these accounts taken away (in check mode, only said), the
    folder with the last of them; the others stay. Returns the paths."""
    there = [path for path in sorted(account_files(names)) if os.path.lexists(path)]
    if module.check_mode:
        return there
    try:
        for path in there:
            os.unlink(path)
        if there and not os.listdir(paths.ACCOUNT_SETTINGS):
            os.rmdir(paths.ACCOUNT_SETTINGS)
    except OSError as error:
        module.fail_json(msg="cannot take the accounts' settings out of %s: %s"
                         % (paths.ACCOUNT_SETTINGS, error.strerror), changed=True)
    return there
