# -*- coding: utf-8 -*-
"""The accounts' own settings in the four shares: what an account makes there
is the folders' group's to change, move and delete. The four sections carry no
masks, so each account gets a file of its own that sets them in the four
shares, and one include line in [global] that smbd reads as each session
begins (%U is the session's user name, in lower case and with no slash)."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import pwd
import re
import tempfile

from ansible_collections.papyrodesk.shares.plugins.module_utils import paths
from ansible_collections.papyrodesk.shares.plugins.module_utils.accounts import role_made
from ansible_collections.papyrodesk.shares.plugins.module_utils.files import read_bytes

NOTE = b"# The papyrodesk_shares role's accounts: their own settings in the four shares.\n"


def include_line():
    return NOTE + b"include = " + paths.ACCOUNT_SETTINGS.encode() + b"/%U.conf\n"


def settings_of_accounts(sections):
    """An account's file: each of the four shares with the masks that leave
    what the account makes to the folders' group too, then [global] again,
    so that what follows the include line in [global] stays there."""
    text = "".join("[%s]\n   create mask = 0770\n   directory mask = 2770\n" % name
                   for name in sections.names)
    return (text + "[global]\n").encode()


def without_include(data):
    """These bytes without the role's include line, wherever it starts a line."""
    line = include_line()
    return re.sub(b"(?m)^" + re.escape(line), b"", data)


def with_include(data):
    """These bytes with the role's include line at the end of the first
    [global] section, before the section that follows it (at the file's
    start where there is no [global]); as they are where it is there."""
    line = include_line()
    if re.search(b"(?m)^" + re.escape(line), data):
        return data
    lines = data.splitlines(keepends=True)
    in_global, continued = None, False
    for number, text in enumerate(lines):
        header = not continued and re.match(rb"^\s*\[([^\]]*)\]", text)
        continued = text.rstrip(b"\r\n").endswith(b"\\")
        if header and in_global is not None:
            return b"".join(lines[:number]) + line + b"".join(lines[number:])
        if header and header.group(1).strip().lower() == b"global":
            in_global = number
    if in_global is None:
        return line + data
    # [global] is the file's last section: the line ends the file, after a
    # line feed of its own.
    return data + (b"" if data.endswith(b"\n") or not data else b"\n") + line


def kept_names(listed, absent):
    """The accounts that have settings: those listed, and those the role made
    that are still there but no longer listed (they stay, with a warning),
    but not those being taken off."""
    made = {user.pw_name for user in pwd.getpwall() if role_made(user)}
    return sorted((set(listed) | made) - set(absent))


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
