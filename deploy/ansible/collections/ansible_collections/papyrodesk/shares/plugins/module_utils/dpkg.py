# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
"""dpkg's state and the role's policy around an install: an interrupted dpkg
finished, services kept from starting, the tool's .deb installed, and the end
of an install."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import errno
import fcntl
import os
import re
import shutil
import tempfile
import time

from ansible_collections.papyrodesk.shares.plugins.module_utils import paths
from ansible_collections.papyrodesk.shares.plugins.module_utils.files import read_bytes


def dpkg_interrupted(module):
    """Whether dpkg was stopped part way: its journal holds updates, or a
    package is left unpacked or half-configured."""
    try:
        if any(name.isdigit() for name in os.listdir(paths.DPKG_UPDATES)):
            return True
    except FileNotFoundError:
        pass
    _, out, _ = module.run_command(["dpkg", "--audit"])
    return bool(out.strip())


def available(module):
    """Refuses a package by name that the package lists do not have."""
    package = module.params["package"]
    rc, out, _ = module.run_command(["apt-cache", "policy", package])
    candidate = re.search(r"^\s*Candidate:\s*(\S+)", out, re.M)
    if rc == 0 and candidate and candidate.group(1) != "(none)":
        module.exit_json(changed=False, candidate=candidate.group(1))
    if module.check_mode:
        module.warn("the package lists have no %s; a real run refreshes them first" % package)
        module.exit_json(changed=False)
    module.fail_json(msg="papyrodesk_shares_deb is empty and the hosts' repositories have no "
                     "package %s, with their package lists just refreshed" % package)


def dpkg_idle(module):
    """Waits until no dpkg or apt holds dpkg's locks; true when none does."""
    deadline = time.monotonic() + paths.DPKG_WAIT
    while True:
        busy = False
        for path in paths.DPKG_LOCKS:
            try:
                with open(path, "a") as lock:
                    fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except FileNotFoundError:
                continue
            except OSError as error:
                if error.errno not in (errno.EAGAIN, errno.EACCES):
                    raise
                busy = True
        if not busy:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(1)


def tidy(module):
    """The end of an install: takes the role's policy away once nothing of dpkg
    runs, and keeps only the .deb in use in the role's cache. Returns what it
    took away."""
    params = module.params
    taken = []
    policy = read_bytes(paths.POLICY)
    ours = policy is not None and policy == params["policy"].encode()
    if ours and not module.check_mode:
        if dpkg_idle(module):
            os.unlink(paths.POLICY)
            taken.append(paths.POLICY)
        else:
            module.warn("dpkg is still running after %d s: this role's %s stays, so that it "
                        "starts no service; a later run takes it away" % (paths.DPKG_WAIT, paths.POLICY))
    elif ours:
        taken.append(paths.POLICY)
    _, out, _ = module.run_command(["dpkg-query", "-W", "-f=${Version}", paths.TOOL_PACKAGE])
    in_use = re.sub(r"^[0-9]+:", "", out.strip())
    try:
        kept = os.listdir(paths.CACHE)
    except FileNotFoundError:
        kept = []
    for name in kept:
        parts = name.split("_")
        if name.endswith(".deb") and not (len(parts) == 3 and parts[1] == in_use):
            taken.append(os.path.join(paths.CACHE, name))
            if not module.check_mode:
                os.unlink(os.path.join(paths.CACHE, name))
    return taken


def prepare(module, found):
    """Before the packages are installed: this role's policy in place where samba
    or a half-configured package may start a service, and what an interrupted dpkg
    left finished under it; in check mode on a host without python3-apt, which
    ansible.builtin.apt needs there, what apt-get says it would install. Returns
    what it did."""
    params = module.params
    missing = found["missing"]
    policy = read_bytes(paths.POLICY)
    interrupted = found["interrupted"]
    done = []
    if ("samba" in missing or interrupted) and (policy is None or policy == params["policy"].encode()):
        if policy is None:
            done.append("placed " + paths.POLICY)
            if not module.check_mode:
                # As a new file, renamed into place: a dpkg that starts now
                # finds the whole policy or none.
                fd, new = tempfile.mkstemp(dir=os.path.dirname(paths.POLICY), prefix=".policy-rc.d.")
                with os.fdopen(fd, "wb") as text:
                    text.write(params["policy"].encode())
                    text.flush()
                    os.fsync(text.fileno())
                os.chmod(new, 0o755)
                os.rename(new, paths.POLICY)
    if interrupted:
        done.append("dpkg --configure -a")
        if not module.check_mode:
            rc, out, err = module.run_command(
                ["dpkg", "--configure", "-a"],
                environ_update={"DEBIAN_FRONTEND": "noninteractive",
                                "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"})
            if rc != 0:
                module.fail_json(msg="dpkg --configure -a failed: %s" % (err.strip() or out.strip()),
                                 changed=True, done=done, **found)
    if module.check_mode and missing and not found["python_apt"]:
        rc, out, err = module.run_command(
            ["apt-get", "--simulate", "--no-install-recommends", "install"] + missing)
        if rc != 0:
            module.fail_json(msg="apt-get cannot install %s: %s" % (", ".join(missing), err.strip()),
                             **found)
        if "Inst " in out:
            done.append("apt-get would install " + ", ".join(missing))
    return done


def said(out, err):
    """apt-get's errors in one line."""
    lines = [line.strip() for line in err.splitlines() if line.startswith("E:")]
    return "; ".join(lines) or (err.strip() or out.strip()).replace("\n", "; ")


APT_GET = ["apt-get", "--yes", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=%d" % paths.DPKG_WAIT,
           "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold"]
APT_ENVIRON = {"DEBIAN_FRONTEND": "noninteractive",
               "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}


def lists_age():
    """How old the package lists are, in seconds, as ansible.builtin.apt tells it."""
    for path in paths.APT_STAMPS:
        try:
            return time.time() - os.stat(path).st_mtime
        except FileNotFoundError:
            continue
    return float("inf")


def kept_deb(module, source):
    """The .deb that the action plugin copied to the host, kept in the role's
    cache while it is the one in use, whole or not at all; its path there."""
    kept = os.path.join(paths.CACHE, os.path.basename(source))
    try:
        os.makedirs(paths.CACHE, 0o755, exist_ok=True)
        fd, new = tempfile.mkstemp(dir=paths.CACHE, prefix="." + os.path.basename(source) + ".")
        try:
            with os.fdopen(fd, "wb") as copy, open(source, "rb") as original:
                shutil.copyfileobj(original, copy)
                copy.flush()
                os.fsync(copy.fileno())
            os.chmod(new, 0o644)
            os.rename(new, kept)
        except BaseException:
            os.unlink(new)
            raise
    except OSError as error:
        module.fail_json(msg="cannot keep the package in %s: %s" % (paths.CACHE, error.strerror))
    return kept


def install(module):
    """What the tool needs and the host lacks (`packages`) and the .deb
    (`deb_source`), installed by one apt-get, which takes what the .deb
    depends on from the repositories and waits for dpkg's lock as
    ansible.builtin.apt does; the package lists refreshed first where
    packages come from them and they are older than an hour. In check mode,
    what apt-get says it would do, with the lists as they are, and nothing
    kept. Returns the packages and the .deb's name."""
    missing, source = module.params["packages"], module.params["deb_source"]
    name = os.path.basename(source) if source else ""
    what = ", ".join(missing + ([name] if name else []))
    if not what:
        return [], ""
    command = APT_GET + ["install"] + (["--allow-downgrades"] if source and module.params["allow_downgrade"] else [])
    if module.check_mode:
        rc, out, err = module.run_command(command + ["--simulate"] + missing + ([source] if source else []),
                                          environ_update=APT_ENVIRON)
        if rc != 0:
            module.fail_json(msg="apt-get cannot install %s: %s" % (what, said(out, err)))
        return missing, name
    if missing and lists_age() > paths.LISTS_VALID:
        rc, out, err = module.run_command(["apt-get", "update"], environ_update=APT_ENVIRON)
        if rc != 0:
            module.fail_json(msg="apt-get cannot refresh the package lists: %s" % said(out, err))
    debs = [kept_deb(module, source)] if source else []
    rc, out, err = module.run_command(command + missing + debs, environ_update=APT_ENVIRON)
    if rc != 0:
        module.fail_json(msg="apt-get cannot install %s: %s" % (what, said(out, err)), changed=True)
    return missing, name
