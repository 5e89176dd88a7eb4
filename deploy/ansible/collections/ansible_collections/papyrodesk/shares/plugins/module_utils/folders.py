# -*- coding: utf-8 -*-
"""The four folders under the work root: made, owned by the guests, in the
document service's group, with the mode asked for."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import grp
import os
import pwd
import re
import stat

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.papyrodesk.shares.plugins.module_utils.server import settings_of


def not_a_folder(path, root):
    """Why `path` cannot be a folder of the shares, or None: missing is fine. A work root
    may be a link to a folder."""
    try:
        st = os.stat(path) if root else os.lstat(path)
    except FileNotFoundError:
        return "%s is a link to nothing" % path if os.path.islink(path) else None
    return None if stat.S_ISDIR(st.st_mode) else "%s is there and is not a folder" % path


def folder_mode(module, path):
    """The folders' mode, as ansible.builtin.file reads it, for the folder at `path`. The
    guests own the folders: a mode that leaves them without read, write and search, or sets
    the setuid or sticky bit, is refused."""
    mode = module.params["mode"]
    if re.fullmatch(r"[0-7]+", mode) and int(mode, 8) <= 0o7777:
        bits = int(mode, 8)
    else:
        try:
            bits = AnsibleModule._symbolic_mode_to_octal(os.stat(path), mode)
        except Exception:  # its own words say what is wrong with the mode
            module.fail_json(msg="papyrodesk_shares_folder_mode: %s is neither an octal mode nor a "
                             "symbolic one such as u=rwx,g=rwxs,o=" % mode)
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
        if st is None and module.check_mode:
            changed.append(path)
            continue
        if st is None:
            os.mkdir(path, 0o755 if uid == 0 else 0o700)
        bits = 0o755 if path in roots else folder_mode(module, path)
        st = os.stat(path) if path in roots else os.lstat(path)
        if (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (uid, gid, bits):
            continue
        changed.append(path)
        if not module.check_mode:
            os.chown(path, uid, gid)
            os.chmod(path, bits)
    return changed
