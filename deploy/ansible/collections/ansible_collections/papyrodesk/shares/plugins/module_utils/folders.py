# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
"""The four folders under the work root: made, owned by the guests, in the
document service's group, with the mode asked for."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import grp
import os
import pwd
import re
import stat
import tempfile

from ansible_collections.papyrodesk.shares.plugins.module_utils.server import settings_of


def not_a_folder(path, root):
    """Why `path` cannot be a folder of the shares, or None: missing is fine. A work root
    may be a link to a folder."""
    try:
        st = os.stat(path) if root else os.lstat(path)
    except FileNotFoundError:
        return "%s is a link to nothing" % path if os.path.islink(path) else None
    return None if stat.S_ISDIR(st.st_mode) else "%s is there and is not a folder" % path


def symbolic_bits(module, path, mode):
    """The bits a symbolic mode gives the folder at `path`, by Ansible's own
    reading of it, which differs between its releases where a mode copies a
    class (g=u): set on a scratch folder of the module's own that has the
    folder's bits now, then read back. The folder itself is not touched, so
    even in check mode the scratch folder may be."""
    work = tempfile.mkdtemp(prefix="papyrodesk-shares-mode.", dir=module.tmpdir)
    check_mode = module.check_mode
    try:
        os.chmod(work, stat.S_IMODE(os.stat(path).st_mode))
        module.check_mode = False
        module.set_mode_if_different(work, mode, False)
        return stat.S_IMODE(os.stat(work).st_mode)
    finally:
        module.check_mode = check_mode
        os.rmdir(work)


def folder_mode(module, path):
    """The folders' mode, as ansible.builtin.file reads it, for the folder at `path`. The
    guests own the folders: a mode that leaves them without read, write and search, or sets
    the setuid or sticky bit, is refused."""
    mode = module.params["mode"]
    if re.fullmatch(r"[0-7]+", mode):
        bits = int(mode, 8)
        if bits > 0o7777:
            module.fail_json(msg="papyrodesk_shares_folder_mode: %s is not a mode: an octal one has "
                             "four digits at most" % mode)
    else:
        bits = symbolic_bits(module, path, mode)
    if bits & 0o700 != 0o700 or bits & (stat.S_ISUID | stat.S_ISVTX):
        module.fail_json(msg="papyrodesk_shares_folder_mode: %s makes the folders %04o, which leaves "
                         "the guests who own them without read, write and search, or sets the "
                         "setuid or sticky bit" % (mode, bits))
    return bits


def make_folders(module, sections, config):
    """Makes the work root and the four folders, as they must be; returns those it changed."""
    guest = settings_of(config)["guest account"] or "nobody"
    try:
        owner = pwd.getpwnam(guest).pw_uid
        group = grp.getgrnam(module.params["group"]).gr_gid
    except KeyError as error:
        module.fail_json(msg="cannot make the folders: %s" % error)
    roots = sorted({os.path.dirname(folder) for folder in sections.folders})
    changed = []
    for path, uid, gid in [(root, 0, 0) for root in roots] + [
            (folder, owner, group) for folder in sections.folders]:
        # A work root that is a link to a folder elsewhere is followed; the
        # four folders themselves must be folders.
        why = not_a_folder(path, path in roots)
        if why:
            module.fail_json(msg=why)
        try:
            st = os.stat(path) if path in roots else os.lstat(path)
        except FileNotFoundError:
            st = None
        # A folder made is among those changed, even where it came out as it must be.
        if st is None:
            changed.append(path)
            if module.check_mode:
                continue
            os.mkdir(path, 0o755 if uid == 0 else 0o700)
        bits = 0o755 if path in roots else folder_mode(module, path)
        st = os.stat(path) if path in roots else os.lstat(path)
        if (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (uid, gid, bits):
            continue
        if path not in changed:
            changed.append(path)
        if not module.check_mode:
            os.chown(path, uid, gid)
            os.chmod(path, bits)
    return changed
