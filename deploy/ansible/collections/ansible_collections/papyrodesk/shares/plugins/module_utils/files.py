# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
"""The host's files: read, shown in a diff, copied for a look, and replaced
or rewritten whole."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import errno
import fcntl
import os
import shutil
import stat
import tempfile

from ansible_collections.papyrodesk.shares.plugins.module_utils import paths


def read_bytes(path):
    try:
        with open(path, "rb") as text:
            return text.read()
    except FileNotFoundError:
        return None


def shown(data):
    """Bytes as a diff shows them: bytes that are not UTF-8 escaped, not replaced."""
    return (data or b"").decode("utf-8", "backslashreplace")


def on_copy(module, data, read):
    """What `read` gives for a scratch file of these bytes, which is then
    taken away; in the module's own scratch directory."""
    work = tempfile.mkdtemp(prefix="papyrodesk-shares-role.", dir=module.tmpdir)
    try:
        path = os.path.join(work, "smb.conf")
        with open(path, "wb") as text:
            text.write(data)
        return read(path)
    finally:
        shutil.rmtree(work, ignore_errors=True)


# Where no new file can take the old one's place: a single file bind-mounted
# at the path, as containers mount it (the rename says EBUSY), or a directory
# that no new file can be made in (read-only, or not root's to write).
CANNOT_REPLACE = (errno.EBUSY, errno.EROFS, errno.EACCES, errno.EPERM, errno.EXDEV)


def is_mount_point(path):
    """Whether something is mounted at `path`, a single file bind-mounted there among them."""
    try:
        with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as mounts:
            points = {line.split()[4] for line in mounts if len(line.split()) > 4}
    except OSError:
        return False
    # mountinfo writes blanks, tabs, line feeds and backslashes as octal escapes.
    escaped = path
    for char in "\\ \t\n":
        escaped = escaped.replace(char, "\\%03o" % ord(char))
    return escaped in points


def write_whole(fd, data):
    """Writes all of `data` from the file's first byte on, carrying a short
    write on from where it stopped."""
    written = 0
    while written < len(data):
        written += os.pwrite(fd, data[written:], written)


def rewrite_in_place(module, path, data, held, check):
    """The file held, rewritten in place with these bytes under the lock, once
    `check` has passed a scratch copy of them; returns what `check` gives. Not
    all at once as a rename is: a power cut part way through can leave the
    start of the new bytes before the end of the old ones."""
    config = on_copy(module, data, check)
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC)
    except OSError as error:
        module.fail_json(msg="cannot take the shares off %s: no new file can take its place, "
                         "and it cannot be written in place either (%s); it is unchanged"
                         % (paths.CONF, error.strerror))
    try:
        st = os.fstat(fd)
        if (st.st_dev, st.st_ino) != (held.st_dev, held.st_ino):
            module.fail_json(msg="%s was replaced as it was read: run again" % paths.CONF)
        write_whole(fd, data)
        os.ftruncate(fd, len(data))
        os.fsync(fd)
    except OSError as error:
        module.fail_json(msg="cannot rewrite %s in place: %s; what it holds now may be cut: "
                         "the play's diff shows it as it was" % (paths.CONF, error.strerror))
    finally:
        os.close(fd)
    return config


def replace_file(module, path, data, held, check):
    """A new file of these bytes takes the place of the one at `path`, once
    `check` has passed it: the same owner, mode and security context,
    synced, renamed over it, and the directory synced; where no new file can
    take its place, the file is rewritten in place. Returns what `check`
    gives."""
    directory = os.path.dirname(path)
    try:
        fd, new = tempfile.mkstemp(prefix=".smb.conf.", dir=directory)
    except OSError as error:
        if error.errno not in CANNOT_REPLACE:
            raise
        return rewrite_in_place(module, path, data, held, check)
    try:
        write_whole(fd, data)
        os.fchown(fd, held.st_uid, held.st_gid)
        os.fchmod(fd, stat.S_IMODE(held.st_mode))
        try:
            os.setxattr(fd, "security.selinux", os.getxattr(path, "security.selinux"))
        except OSError as error:
            if error.errno not in (errno.ENODATA, errno.ENOTSUP, errno.EOPNOTSUPP):
                raise
        os.fsync(fd)
        os.close(fd)
        fd = -1
        config = check(new)
        try:
            os.rename(new, path)
        except OSError as error:
            if error.errno not in CANNOT_REPLACE:
                raise
            os.unlink(new)
            new = None
            return rewrite_in_place(module, path, data, held, check)
        new = None
        dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
        return config
    finally:
        if fd >= 0:
            os.close(fd)
        if new:
            os.unlink(new)


def edit_locked(module, transform, check):
    """The configuration's bytes given to `transform` under the lock each run of
    the tool takes, and what it gives back put in their place (see
    replace_file) once `check` has passed them. Returns the bytes before and
    after."""
    path = os.path.realpath(paths.CONF)
    try:
        with open(path, "rb") as conf:
            fcntl.flock(conf, fcntl.LOCK_EX)
            held = os.fstat(conf.fileno())
            named = os.stat(path)
            if (held.st_dev, held.st_ino) != (named.st_dev, named.st_ino):
                module.fail_json(msg="%s was replaced as it was read: run again" % paths.CONF,
                                 changed=True)
            before = conf.read()
            after = transform(before)
            if after != before:
                replace_file(module, path, after, held, check)
    except OSError as error:
        module.fail_json(msg="cannot change %s: %s" % (paths.CONF, error.strerror), changed=True)
    return before, after
