# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
"""papyrodesk-shares-preview: what a run of the tool would append to a file."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import shutil
import tempfile

from ansible_collections.papyrodesk.shares.plugins.module_utils import paths
from ansible_collections.papyrodesk.shares.plugins.module_utils.files import on_copy


def exec_dir():
    """A directory a program may be run from: writable, on a mount without noexec."""
    for candidate in [tempfile.gettempdir(), "/var/tmp", "/dev/shm", "/run", "/root", "/var/cache"]:
        try:
            flags = os.statvfs(candidate).f_flag
        except OSError:
            continue
        if not flags & (os.ST_NOEXEC | os.ST_RDONLY) and os.access(candidate, os.W_OK | os.X_OK):
            return candidate
    return None


class Preview:
    """papyrodesk-shares-preview: installed, or taken from the .deb on the
    host into a directory that allows running it, taken away at the end."""

    def __init__(self, module):
        self.module, self.work, self.program, self.why_not, self.said = module, None, None, "", ""
        if os.access(paths.PREVIEW, os.X_OK):
            self.program = paths.PREVIEW
            return
        deb = module.params["deb_source"]
        if not deb or not os.path.exists(deb):
            self.why_not = "papyrodesk-shares is not installed yet"
            return
        place = exec_dir()
        if place is None:
            self.why_not = "no directory on the host is both writable and allows running a program"
            return
        self.work = tempfile.mkdtemp(prefix="papyrodesk-shares-preview.", dir=place)
        rc, _, err = module.run_command(["dpkg-deb", "-x", deb, self.work])
        program = os.path.join(self.work, paths.PREVIEW[1:])
        if rc != 0 or not os.path.exists(program):
            self.why_not = err.strip() or "the package has no papyrodesk-shares-preview"
        else:
            self.program = program

    def close(self):
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)

    def of(self, path, refused=False):
        """What a run would append to the file at `path`; with `refused`, None
        where a run would refuse the file, rather than failing."""
        rc, out, err = self.module.run_command([self.program, path], binary_data=True,
                                               encoding=None)
        # What it says beside the bytes: where the file holds a part of a copy.
        self.said = err.decode("utf-8", "replace").strip() if rc == 0 else ""
        if rc != 0 and refused:
            return None
        if rc != 0:
            self.module.fail_json(msg=err.decode("utf-8", "replace").strip() or
                                  "papyrodesk-shares-preview exited with status %d" % rc)
        return out

    def of_bytes(self, data, refused=False):
        """What a run would append to a file of these bytes."""
        return on_copy(self.module, data, lambda path: self.of(path, refused))
