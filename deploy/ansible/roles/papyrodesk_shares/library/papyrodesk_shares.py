#!/usr/bin/python
# The host's side of the papyrodesk_shares role: one look at the host, the
# shares declared with papyrodesk-shares (or taken off again), and the end of
# an install. What the shares are comes from the bytes the tool appends, which
# the role hands over; what a run would append, and whether a copy at the
# file's end is one that a killed run left unfinished, from the tool's own
# preview.

DOCUMENTATION = r"""
module: papyrodesk_shares
author: papyrodesk-shares developers (@papyrodesk)
short_description: Declare the four shares of papyrodesk-shares on a host, or take them off
description:
  - With I(stage=look), looks at the host in one call (its packages and their versions, an
    interrupted dpkg, a C(policy-rc.d) and whether it is this role's, the folders' group, the
    version of the .deb against the host's) and refuses what the role cannot work on, after the
    I(problems) that the controller found in the role's variables. When nothing is to be
    installed, it goes on as I(stage=shares) does, in the same call; otherwise it returns
    C(needs_install), and gets the host ready for dpkg; it puts this role's C(policy-rc.d) in place
    where samba or a half-configured package may start a service, and finishes what an
    interrupted dpkg left; in check mode without python3-apt, it asks C(apt-get --simulate)
    what would be installed.
  - With I(stage=shares) and I(state=present), reads the configuration with one C(testparm)
    dump and refuses one whose shares the server would not read, makes the work root and the
    four folders, and runs C(papyrodesk-shares) unless the four shares are there, under a lock
    file of its own, so that two plays at once append once. A copy at the file's end that a
    killed run left unfinished is finished. In check mode it changes nothing and shows the bytes
    a run would append, as C(papyrodesk-shares-preview) prints them.
  - With I(stage=shares) and I(state=absent), takes every whole copy of the sections that
    starts a line out of the file, and a copy left unfinished at its end, under the tool's own
    lock; the new file is checked with C(testparm) before it takes the old one's place.
  - With I(accounts), in the stages that declare the shares or take them off, makes each
    account a system user without a login shell, in the folders' group, and gives it to the
    server's password database; with I(state=absent) it takes them off again.
  - With I(stage=available), refuses a package by name that the package lists do not have.
  - With I(stage=finish), or I(stage=shares) after an install, the end of an install; once no
    dpkg runs, it takes this role's C(policy-rc.d) away and keeps only the .deb in use in the
    role's cache. A change to the configuration has a running C(smbd) read it again.
options:
  problems:
    description: With I(stage=look), what is wrong with the role's variables; the look fails with them.
    type: list
    elements: str
    default: []
  stage:
    description: What to do.
    type: str
    choices: [look, shares, available, finish]
    required: true
  state:
    description: Whether the shares are to be there or not.
    type: str
    choices: [present, absent]
    default: present
  sections:
    description: The bytes that papyrodesk-shares appends; required with O(stage=look) and O(stage=shares).
    type: str
  shares_runs:
    description: Whether to go on with the shares (their tag is selected).
    type: bool
    default: true
  install_runs:
    description: With I(stage=look), whether what is missing may be installed (its tag is selected).
    type: bool
    default: true
  packages:
    description: The packages that a run needs, besides the tool.
    type: list
    elements: str
    default: []
  package:
    description: The tool's package, to be installed by name; empty when a .deb is given.
    type: str
    default: ""
  upgrade:
    description: Install the newest version of I(package) that the lists have.
    type: bool
    default: false
  deb_version:
    description: The version of the .deb to be installed, from its Debian file name.
    type: str
    default: ""
  allow_downgrade:
    description: Install a .deb older than the host's package.
    type: bool
    default: false
  policy:
    description: The bytes of this role's own policy-rc.d.
    type: str
    default: ""
  make_folders:
    description: Make the work root and the four folders.
    type: bool
    default: true
  group:
    description: The folders' group.
    type: str
    default: root
  mode:
    description: The folders' mode, in octal or symbolic form, as ansible.builtin.file takes it.
    type: str
    default: "2770"
  deb:
    description: The .deb on the host, to take the preview from in check mode where it is not installed.
    type: str
    default: ""
  accounts:
    description: Accounts for clients that refuse guests.
    type: list
    elements: dict
    default: []
    suboptions:
      name:
        description: The account's user name.
        type: str
        required: true
      password:
        description: Its password, which is never shown.
        type: str
        required: true
attributes:
  check_mode:
    support: full
    description: Changes nothing; says what a real run would change.
  diff_mode:
    support: full
    description: Shows the bytes that the shares' declaration appends or their removal takes off.
notes:
  - Called by the papyrodesk_shares role, which hands it the role's variables; a play of its
    own is rarely what is wanted.
"""

EXAMPLES = r"""
- name: Look at the host and declare the shares, as the role does when nothing is missing
  papyrodesk_shares:
    stage: look
    sections: "{{ lookup('ansible.builtin.file', 'shares.conf') }}"
    group: papyrodesk
    mode: "2770"

- name: Take the shares off again
  papyrodesk_shares:
    stage: shares
    state: absent
    sections: "{{ lookup('ansible.builtin.file', 'shares.conf') }}"
"""

RETURN = r"""
needs_install:
  description: With I(stage=look), whether packages must be installed before the shares.
  returned: with stage=look
  type: bool
needed_first:
  description: What the host needs before the shares, in the order it is needed.
  returned: with stage=look
  type: list
  elements: str
missing:
  description: Those of I(packages) that the host does not have.
  returned: with stage=look
  type: list
  elements: str
by_name:
  description: Whether the tool is to be installed by name from the package lists.
  returned: with stage=look
  type: bool
deb_to_install:
  description: Whether the .deb of I(deb_version) is to be installed.
  returned: with stage=look
  type: bool
python_apt:
  description: Whether the host has python3-apt, which ansible.builtin.apt needs in check mode.
  returned: with stage=look
  type: bool
installed:
  description: The version of each package looked at, empty where it is not installed.
  returned: with stage=look
  type: dict
interrupted:
  description: Whether an interrupted dpkg left work to finish.
  returned: with stage=look
  type: bool
policy_exists:
  description: Whether a C(policy-rc.d) is in place.
  returned: with stage=look
  type: bool
policy_ours:
  description: Whether the C(policy-rc.d) in place is this role's.
  returned: with stage=look
  type: bool
prepared:
  description: What was done to get the host ready for dpkg.
  returned: when something is to be installed
  type: list
  elements: str
taken_away:
  description: What the end of an install took away (this role's policy, .debs no longer in use).
  returned: with stage=shares or stage=finish
  type: list
  elements: str
folders:
  description: The folders made or set right.
  returned: when the shares are declared
  type: list
  elements: str
accounts:
  description: The names of the accounts made, changed or taken off.
  returned: when the shares are declared or taken off
  type: list
  elements: str
reloaded:
  description: Whether a running smbd was told to read its configuration again.
  returned: when the configuration changed
  type: bool
candidate:
  description: The version of the tool's package that the lists would install.
  returned: with stage=available, where the lists have one
  type: str
"""

import errno
import importlib.util
import fcntl
import grp
import os
import pwd
import re
import shutil
import stat
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule

CONF = "/etc/samba/smb.conf"
TOOL = "/usr/sbin/papyrodesk-shares"
PREVIEW = "/usr/bin/papyrodesk-shares-preview"
TOOL_PACKAGE = "papyrodesk-shares"
LOCK = "/run/lock/papyrodesk-shares-role.lock"
POLICY = "/usr/sbin/policy-rc.d"
CACHE = "/var/cache/papyrodesk-shares"
DPKG_LOCKS = ["/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"]
DPKG_WAIT = 300
GLOBALS = ["guest account", "config backend", "config file", "map to guest", "force user"]
INSTALL_TAG = "the tag papyrodesk_shares_install (or a run without --tags)"
# How the accounts this role makes are known again: their comment.
ACCOUNT_MARK = "papyrodesk-shares client account"
NOLOGIN = "/usr/sbin/nologin"
ACCOUNT_NAME = r"[a-z_][a-z0-9_-]{0,31}"


# --- what the sections declare ------------------------------------------------

class Sections:
    """The bytes that the tool appends, and the shares they declare: each
    share's name, and its parameters as the dump shows them."""

    def __init__(self, text):
        self.data = text.encode()
        self.shares = []
        for line in text.splitlines():
            header = re.match(r"^\s*\[(.*)\]\s*$", line)
            parameter = re.match(r"^\s*(\S.*?)\s*=\s*(.*?)\s*$", line)
            if header:
                self.shares.append((header.group(1), {}))
            elif parameter and self.shares:
                self.shares[-1][1][parameter.group(1).lower()] = parameter.group(2)

    @property
    def names(self):
        return [name for name, _ in self.shares]

    @property
    def folders(self):
        return [parameters["path"] for _, parameters in self.shares]

    @property
    def blocks(self):
        """Each share's section as the tool appends it: its header line and the
        lines up to the next header."""
        starts = [match.start() for match in re.finditer(rb"^\[", self.data, re.M)]
        return [self.data[a:b] for a, b in zip(starts, starts[1:] + [len(self.data)])]


def as_dumped(value):
    """A value as testparm dumps it: its booleans as Yes and No."""
    return {"yes": "Yes", "true": "Yes", "no": "No", "false": "No"}.get(value.lower(), value)


# --- the host's files -----------------------------------------------------------

def read_bytes(path):
    try:
        with open(path, "rb") as text:
            return text.read()
    except FileNotFoundError:
        return None


def shown(data):
    """Bytes as a diff shows them: bytes that are not UTF-8 escaped, not replaced."""
    return (data or b"").decode("utf-8", "backslashreplace")


def dump(module, path=None):
    """The configuration at `path` (the server's own by default) as testparm
    reads it, defaults included: a dict of sections by their lower-case
    names, each a dict of parameters; or None with testparm's words when it
    cannot load the file."""
    path = path or CONF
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


def dump_of_bytes(module, data):
    """The dump of a configuration of these bytes, as dump() gives it."""
    return on_copy(module, data, lambda path: dump(module, path))


# --- the preview: what a run would append ---------------------------------------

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
        if os.access(PREVIEW, os.X_OK):
            self.program = PREVIEW
            return
        deb = module.params["deb"]
        if not deb or not os.path.exists(deb):
            self.why_not = "papyrodesk-shares is not installed yet"
            return
        place = exec_dir()
        if place is None:
            self.why_not = "no directory on the host is both writable and allows running a program"
            return
        self.work = tempfile.mkdtemp(prefix="papyrodesk-shares-preview.", dir=place)
        rc, _, err = module.run_command(["dpkg-deb", "-x", deb, self.work])
        program = os.path.join(self.work, PREVIEW[1:])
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


def unfinished_length(sections, appended):
    """How many bytes of a copy at the end a run finishes, as its preview
    says: it then appends only the rest of that copy."""
    if appended and len(appended) < len(sections.data) and sections.data.endswith(appended):
        return len(sections.data) - len(appended)
    return 0


# --- the look at the host ---------------------------------------------------------

def dpkg_interrupted(module):
    """Whether dpkg was stopped part way: its journal holds updates, or a
    package is left unpacked or half-configured."""
    try:
        if any(name.isdigit() for name in os.listdir("/var/lib/dpkg/updates")):
            return True
    except FileNotFoundError:
        pass
    _, out, _ = module.run_command(["dpkg", "--audit"])
    return bool(out.strip())


def not_a_folder(path, root):
    """Why `path` cannot be a folder of the shares, or None: missing is fine. A work root
    may be a link to a folder."""
    try:
        st = os.stat(path) if root else os.lstat(path)
    except FileNotFoundError:
        return "%s is a link to nothing" % path if os.path.islink(path) else None
    return None if stat.S_ISDIR(st.st_mode) else "%s is there and is not a folder" % path


def look(module, sections):
    params = module.params
    # Everything below, from dpkg to the configuration, is root's.
    if os.geteuid() != 0:
        module.fail_json(msg="the role must run as root: give the play (or the role) become: true")
    names = params["packages"] + [TOOL_PACKAGE]
    _, out, _ = module.run_command(
        ["dpkg-query", "-W", "-f=${Package} ${db:Status-Status} ${Version}\\n"] + names)
    installed = {name: "" for name in names}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] == "installed":
            installed[fields[0]] = fields[2]
    policy = read_bytes(POLICY)
    found = {
        "installed": installed,
        "policy_exists": policy is not None,
        "policy_ours": policy == params["policy"].encode(),
        "interrupted": dpkg_interrupted(module),
        # ansible.builtin.apt installs it itself in a real run; check mode cannot.
        "python_apt": importlib.util.find_spec("apt") is not None,
    }
    if params["make_folders"] and params["state"] == "present":
        try:
            grp.getgrnam(params["group"])
        except KeyError:
            module.fail_json(msg="papyrodesk_shares_folder_group: no group %s on the host"
                             % params["group"], **found)
        roots = {os.path.dirname(folder) for folder in sections.folders}
        for path in sorted(roots) + sections.folders:
            why = not_a_folder(path, path in roots)
            if why:
                module.fail_json(msg=why, **found)
    tool = installed[TOOL_PACKAGE]
    deb_version = params["deb_version"]
    found["deb_to_install"] = bool(deb_version) and re.sub(r"^[0-9]+:", "", tool) != deb_version
    if found["deb_to_install"] and tool and not params["allow_downgrade"]:
        rc, _, _ = module.run_command(["dpkg", "--compare-versions", tool, "gt", deb_version])
        if rc == 0:
            module.fail_json(msg="the host has papyrodesk-shares %s, newer than the .deb's %s: "
                             "set papyrodesk_shares_allow_downgrade to install the older one"
                             % (tool, deb_version), **found)
    found["missing"] = [name for name in params["packages"] if not installed[name]]
    found["by_name"] = bool(params["package"]) and (not tool or params["upgrade"])
    # What the shares need first; a policy a lost run left is only tidied up.
    found["needed_first"] = found["missing"] + (
        [TOOL_PACKAGE] if found["by_name"] or found["deb_to_install"] else []) + (
        ["dpkg --configure -a"] if found["interrupted"] else [])
    # Taking the shares off needs nothing installed.
    found["needs_install"] = params["state"] == "present" and bool(
        found["needed_first"] or found["policy_ours"])
    return found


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


# --- the end of an install -------------------------------------------------------

def dpkg_idle(module):
    """Waits until no dpkg or apt holds dpkg's locks; true when none does."""
    deadline = time.monotonic() + DPKG_WAIT
    while True:
        busy = False
        for path in DPKG_LOCKS:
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
    policy = read_bytes(POLICY)
    ours = policy is not None and policy == params["policy"].encode()
    if ours and not module.check_mode:
        if dpkg_idle(module):
            os.unlink(POLICY)
            taken.append(POLICY)
        else:
            module.warn("dpkg is still running after %d s: this role's %s stays, so that it "
                        "starts no service; a later run takes it away" % (DPKG_WAIT, POLICY))
    elif ours:
        taken.append(POLICY)
    _, out, _ = module.run_command(["dpkg-query", "-W", "-f=${Version}", TOOL_PACKAGE])
    in_use = re.sub(r"^[0-9]+:", "", out.strip())
    try:
        kept = os.listdir(CACHE)
    except FileNotFoundError:
        kept = []
    for name in kept:
        parts = name.split("_")
        if name.endswith(".deb") and not (len(parts) == 3 and parts[1] == in_use):
            taken.append(os.path.join(CACHE, name))
            if not module.check_mode:
                os.unlink(os.path.join(CACHE, name))
    return taken


# --- before dpkg works -------------------------------------------------------------

def prepare(module, found):
    """Before the packages are installed: this role's policy in place where samba
    or a half-configured package may start a service, and what an interrupted dpkg
    left finished under it; in check mode on a host without python3-apt, which
    ansible.builtin.apt needs there, what apt-get says it would install. Returns
    what it did."""
    params = module.params
    missing = found["missing"]
    policy = read_bytes(POLICY)
    interrupted = found["interrupted"]
    done = []
    if ("samba" in missing or interrupted) and (policy is None or policy == params["policy"].encode()):
        if policy is None:
            done.append("placed " + POLICY)
            if not module.check_mode:
                # As a new file, renamed into place: a dpkg that starts now
                # finds the whole policy or none.
                fd, new = tempfile.mkstemp(dir=os.path.dirname(POLICY), prefix=".policy-rc.d.")
                with os.fdopen(fd, "wb") as text:
                    text.write(params["policy"].encode())
                    text.flush()
                    os.fsync(text.fileno())
                os.chmod(new, 0o755)
                os.rename(new, POLICY)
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


# --- a running server ----------------------------------------------------------------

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


# --- accounts for clients that refuse guests -------------------------------------

def md4(data):
    """MD4 (RFC 1320), which the server's password database keeps as the NT hash;
    hashlib has it only where OpenSSL's legacy provider is loaded."""
    def rotl(x, n):
        x &= 0xFFFFFFFF
        return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF
    state = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
    message = data + b"\x80" + b"\0" * ((55 - len(data)) % 64) + (8 * len(data)).to_bytes(8, "little")
    rounds = [
        (lambda x, y, z: (x & y) | (~x & z), 0, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15], [3, 7, 11, 19]),
        (lambda x, y, z: (x & y) | (x & z) | (y & z), 0x5A827999, [0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15], [3, 5, 9, 13]),
        (lambda x, y, z: x ^ y ^ z, 0x6ED9EBA1, [0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15], [3, 9, 11, 15]),
    ]
    for offset in range(0, len(message), 64):
        words = [int.from_bytes(message[offset + 4 * i:offset + 4 * i + 4], "little") for i in range(16)]
        a, b, c, d = state
        for function, constant, order, shifts in rounds:
            for i, k in enumerate(order):
                a = rotl(a + function(b, c, d) + words[k] + constant, shifts[i % 4])
                a, b, c, d = d, a, b, c
        state = [(x + y) & 0xFFFFFFFF for x, y in zip(state, [a, b, c, d])]
    return b"".join(x.to_bytes(4, "little") for x in state)


def nt_hash(password):
    return md4(password.encode("utf-16-le")).hex().upper()


def in_passdb(module, name):
    """The account's NT hash and flags in the server's password database, or None."""
    rc, out, _ = module.run_command(["pdbedit", "-L", "-w", "-u", name])
    fields = out.strip().split(":")
    if rc != 0 or len(fields) < 5 or fields[0] != name:
        return None
    return fields[3].upper(), fields[4]


def account_user(module, name):
    """The host's user of that name, refused unless it is one this role made."""
    try:
        user = pwd.getpwnam(name)
    except KeyError:
        return None
    if user.pw_gecos != ACCOUNT_MARK:
        module.fail_json(msg="papyrodesk_shares_accounts: the host has a user %s already that this "
                         "role did not make; give the client account another name" % name)
    return user


def accounts_present(module):
    """Each account a system user without a login shell, in the folders' group,
    and in the server's password database with its password: the names of
    those changed."""
    accounts = module.params["accounts"]
    if not accounts:
        return []
    group = module.params["group"]
    if shutil.which("pdbedit") is None and not module.check_mode:
        module.fail_json(msg="papyrodesk_shares_accounts are the server's: samba is not installed "
                         "(install it, or set papyrodesk_shares_install_samba)")
    try:
        gid = grp.getgrnam(group).gr_gid
    except KeyError:
        module.fail_json(msg="papyrodesk_shares_folder_group: no group %s on the host" % group)
    changed = []
    for account in accounts:
        name, password = account["name"], account["password"]
        if not re.fullmatch(ACCOUNT_NAME, name) or not password:
            module.fail_json(msg="papyrodesk_shares_accounts: each account needs a name that "
                             "useradd takes (a-z, 0-9, _ and -) and a password that is not empty")
        user = account_user(module, name)
        members = grp.getgrgid(gid).gr_mem
        steps = []
        if user is None:
            steps.append(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                          "--shell", NOLOGIN, "--comment", ACCOUNT_MARK, "--groups", group, name])
        else:
            if user.pw_shell != NOLOGIN:
                steps.append(["usermod", "--shell", NOLOGIN, name])
            if name not in members and user.pw_gid != gid:
                steps.append(["usermod", "--append", "--groups", group, name])
        entry = in_passdb(module, name) if shutil.which("pdbedit") else None
        set_password = entry is None or entry[0] != nt_hash(password)
        enable = entry is not None and "D" in entry[1]
        if steps or set_password or enable:
            changed.append(name)
        if module.check_mode:
            continue
        for step in steps:
            rc, _, err = module.run_command(step)
            if rc != 0:
                module.fail_json(msg="cannot make the account %s: %s" % (name, err.strip()))
        if set_password:
            rc, _, err = module.run_command(["smbpasswd", "-s", "-a", name],
                                            data="%s\n%s" % (password, password))
            if rc != 0:
                module.fail_json(msg="cannot give the server the account %s: %s"
                                 % (name, err.strip()))
        if enable:
            rc, _, err = module.run_command(["smbpasswd", "-e", name])
            if rc != 0:
                module.fail_json(msg="cannot enable the account %s: %s" % (name, err.strip()))
    return changed


def accounts_absent(module):
    """Each account taken out of the server's password database, and its user
    removed where this role made it: the names of those changed."""
    changed = []
    for account in module.params["accounts"]:
        name = account["name"]
        if not re.fullmatch(ACCOUNT_NAME, name):
            module.fail_json(msg="papyrodesk_shares_accounts: %s is not a name useradd takes" % name)
        in_db = shutil.which("pdbedit") is not None and in_passdb(module, name) is not None
        try:
            ours = pwd.getpwnam(name).pw_gecos == ACCOUNT_MARK
        except KeyError:
            ours = False
        if not in_db and not ours:
            continue
        changed.append(name)
        if module.check_mode:
            continue
        for step in ([["pdbedit", "-x", "-u", name]] if in_db else []) + (
                [["userdel", name]] if ours else []):
            rc, _, err = module.run_command(step)
            if rc != 0:
                module.fail_json(msg="cannot take the account %s off: %s" % (name, err.strip()))
    return changed


# --- the shares there -------------------------------------------------------------

def settings_of(config):
    return {name: (config or {}).get("global", {}).get(name, "") for name in GLOBALS}


def refuse_or_warn(module, sections, config, unfinished):
    """Refuses a configuration whose shares the server would not read, or
    where appending would be wrong; warns of what changes what guests may do."""
    settings = settings_of(config)
    backend, other = settings["config backend"], settings["config file"]
    present = [name for name in sections.names if name.lower() in (config or {})]
    why = None
    if backend == "registry":
        why = ("config backend = registry in [global]: the server reads its shares from the "
               "registry and would ignore those appended to %s" % CONF)
    elif other not in ("", CONF):
        why = ("config file = %s in [global]: the server reads that file and would ignore the "
               "shares appended to %s" % (other, CONF))
    elif present and len(present) != len(sections.names) and not unfinished:
        why = ("some of the four shares are there already (%s), not all; appending would add "
               "the others beside them: fix the configuration by hand" % ", ".join(present))
    if why:
        module.fail_json(msg=why)
    if settings["map to guest"].lower() == "never":
        module.warn("map to guest = Never in [global] refuses guests; the shares admit none")
    for name in ("guest account", "force user"):
        if settings[name] == "root":
            module.warn("%s = root in [global]; guests would write to the shares as root" % name)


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


def looked_up(module, sections, preview):
    """The configuration as the server reads it, its bytes, what a run would
    append, the length of a copy a killed run left unfinished at the end, and
    which of the four shares are there."""
    config, why_not = dump(module)
    before = read_bytes(CONF)
    appended = preview.of(CONF) if preview.program and before is not None else None
    unfinished = unfinished_length(sections, appended)
    there = [name for name in sections.names if name.lower() in (config or {})]
    return config, why_not, before, appended, unfinished, there


def exit_if_there(module, sections, found, unfinished, there):
    """Ends the module where the four shares are there already, whole."""
    if not unfinished and len(there) == len(sections.names):
        module.exit_json(changed=bool(found["folders"] or found["accounts"] or found["taken_away"]),
                         msg="the four shares are there already", **found)


def present(module, sections, preview, found):
    """The four shares there, appended by a run of the tool."""
    config, why_not, before, appended, unfinished, there = looked_up(module, sections, preview)
    if preview.said:
        module.warn(preview.said)
    refuse_or_warn(module, sections, config, unfinished)
    found["folders"] = make_folders(module, sections, config) if module.params["make_folders"] else []
    exit_if_there(module, sections, found, unfinished, there)

    # Two plays at once: the second waits here, and then finds the shares.
    # A check run only reads, and leaves no lock file behind.
    lock = None
    if not module.check_mode:
        try:
            lock = open(LOCK, "a")
        except OSError as error:
            module.fail_json(msg="cannot open the role's lock %s: %s" % (LOCK, error.strerror),
                             **found)
        fcntl.flock(lock, fcntl.LOCK_EX)
        config, why_not, before, appended, unfinished, there = looked_up(module, sections, preview)
    try:
        exit_if_there(module, sections, found, unfinished, there)
        if not unfinished:
            if there:
                module.fail_json(msg="some of the four shares are there already (%s), not all"
                                 % ", ".join(there), **found)
            if config is None and before is not None and shutil.which("testparm"):
                module.fail_json(msg="the server cannot load %s: %s" % (CONF, why_not), **found)
        if module.check_mode:
            if appended is None:
                # No /etc/samba yet, which comes with samba-common, its stock
                # file ending in a line feed; or no preview to ask.
                if before is not None:
                    module.warn("the diff shows the sections as the file's end, not the exact "
                                "bytes: %s" % preview.why_not)
                appended = sections.data
            after = (before or b"") + appended
        else:
            rc, _, err = module.run_command([TOOL])
            if rc != 0:
                module.fail_json(msg=err.strip() or "papyrodesk-shares exited with status %d" % rc,
                                 rc=rc, **found)
            after = read_bytes(CONF)
            config, why = dump(module)
            wrong = check_shares(sections, config) if config is not None else [why]
            if wrong:
                module.fail_json(msg="after the run: " + "; ".join(wrong), changed=True, **found)
            found["reloaded"] = reload_server(module)
    finally:
        if lock:
            lock.close()
    module.exit_json(changed=True, diff={"before": shown(before), "after": shown(after),
                                         "before_header": CONF, "after_header": CONF}, **found)


# --- the shares taken off ----------------------------------------------------------

def without_copies(sections, data, unfinished):
    """The bytes with each of the four sections that is the tool's byte for
    byte and starts a line taken out, wherever it is (a whole copy is four of
    them), and the unfinished copy at the end."""
    data = data[:len(data) - unfinished]
    for block in sections.blocks:
        kept, at = [], 0
        while True:
            found = data.find(block, at)
            while found > 0 and data[found - 1:found] != b"\n":
                found = data.find(block, found + 1)
            if found < 0:
                kept.append(data[at:])
                break
            kept.append(data[at:found])
            at = found + len(block)
        data = b"".join(kept)
    return data


def header_line(block):
    return block[:block.index(b"\n") + 1]


def remnants(sections, data):
    """The rests of copies that another writer wrote over the first bytes of,
    as a run leaves them when a writer that takes no lock cuts the file and
    writes it anew as the run appends: the last bytes of one of the four
    sections, each section after it whole, to the copy's end. Each as
    (start, end, joined): joined where the rest starts inside a line of the
    writer's, so that its bytes cannot be told from that line's."""
    found = []
    blocks = sections.blocks
    offset = 0
    for before, block in zip(blocks, blocks[1:]):
        offset += len(before)
        rest = sections.data[offset:]
        at = data.find(block)
        while at >= 0:
            whole_before = data[:at].endswith(before) and \
                (at == len(before) or data[at - len(before) - 1:at - len(before)] == b"\n")
            if (at == 0 or data[at - 1:at] == b"\n") and not whole_before and \
                    data[at:at + len(rest)] == rest:
                common = 0
                while common < len(before) and common < at and \
                        data[at - common - 1] == before[-common - 1]:
                    common += 1
                start = at - common
                # The line feed a writer ends its file with reads as the one
                # that ends a line of the section.
                if data[start:start + 1] == b"\n" and start > 0 and data[start - 1:start] != b"\n":
                    start += 1
                # Its own section, edited, is no rest: the header that the bytes
                # before it come under is that section's.
                headers = [match for match in re.finditer(rb"^[ \t]*\[[^\n]*$", data[:start], re.M)]
                own = headers and data[headers[-1].start():].lstrip(b" \t").startswith(
                    header_line(before).strip())
                # The whole section before it, after other bytes on its line,
                # is one commented out or edited there, not a rest.
                if 0 < common < len(before) and not own:
                    found.append((start, at + len(rest), start > 0 and data[start - 1:start] != b"\n"))
            at = data.find(block, at + 1)
    return sorted(found)


def why_still_served(name, data):
    """Why a share of the four is still served once the tool's sections are
    out of the file of these bytes."""
    header = re.compile(rb"^[ \t]*\[[ \t]*" + re.escape(name.encode()) + rb"[ \t]*\][ \t]*$",
                        re.M | re.I)
    if header.search(data):
        return "[%s] in %s is not the tool's section byte for byte (edited, or the " \
            "administrator's own share of that name)" % (name, CONF)
    return "[%s] is not in %s itself: a file that include = names, or the registry, " \
        "declares it" % (name, CONF)


def others(config, sections):
    """Every section but the four, as the server reads them."""
    names = {name.lower() for name in sections.names}
    return {name: section for name, section in (config or {}).items() if name not in names}


def checked(module, config_before, sections):
    """A check of the file the removal leaves, given its path, which gives its dump;
    refuses one the server would not load, or whose other sections would
    read differently from before."""
    def check(path):
        config, why = dump(module, path)
        if config is None:
            module.fail_json(msg="without the shares, %s would not load: %s; it is unchanged"
                             % (CONF, why))
        if config_before is not None and others(config_before, sections) != others(config, sections):
            module.fail_json(msg="without the shares, other sections of %s would read "
                             "differently: it is unchanged" % CONF)
        return config
    return check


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
                         % (CONF, error.strerror))
    try:
        st = os.fstat(fd)
        if (st.st_dev, st.st_ino) != (held.st_dev, held.st_ino):
            module.fail_json(msg="%s was replaced as it was read: run again" % CONF)
        write_whole(fd, data)
        os.ftruncate(fd, len(data))
        os.fsync(fd)
    except OSError as error:
        module.fail_json(msg="cannot rewrite %s in place: %s; what it holds now may be cut: "
                         "the play's diff shows it as it was" % (CONF, error.strerror))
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


def absent(module, sections, preview, found):
    """The shares taken off: each of the four sections that is the tool's
    byte for byte and starts a line, a copy a killed run left unfinished at
    the end, and the rest of a copy that another writer wrote over the first
    of; nothing else. A share of the four that the server still
    serves afterwards fails the host, named with why."""
    path = os.path.realpath(CONF)
    if os.path.exists(path) and shutil.which("testparm") is None:
        module.fail_json(msg="taking the shares off needs testparm, from samba-common-bin, to "
                         "check the file it leaves and that no share of the four is still "
                         "served: install samba-common-bin; %s is unchanged" % CONF, **found)
    try:
        conf = open(path, "rb")
    except FileNotFoundError:
        module.exit_json(changed=bool(found["accounts"] or found["taken_away"]),
                         msg="%s is missing" % CONF, **found)
    with conf:
        # The lock each run of the tool takes: none appends meanwhile.
        fcntl.flock(conf, fcntl.LOCK_EX)
        held = os.fstat(conf.fileno())
        named = os.stat(path)
        if (held.st_dev, held.st_ino) != (named.st_dev, named.st_ino):
            module.fail_json(msg="%s was replaced as it was read: run again" % CONF, **found)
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
                             % (end - start, start, CONF), **found)
        base = before
        for start, end, _ in reversed(rests):
            base = base[:start] + base[end:]
            module.warn("took off the last %d bytes of a copy of the sections at offset %d of "
                        "%s, which another program had written over the first of; the section "
                        "before them had taken their lines" % (end - start, start, CONF))
        after = without_copies(sections, base, unfinished)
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
                                     "is unchanged" % CONF, **found)
            else:
                try:
                    config_after = replace_file(module, path, after, held, check)
                except OSError as error:
                    module.fail_json(msg="cannot take the shares off %s: %s%s; it is unchanged"
                                     % (CONF, error.strerror,
                                        " (%s)" % error.filename if error.filename else ""),
                                     **found)
    diff = {"before": shown(before), "after": shown(after), "before_header": CONF,
            "after_header": CONF} if after != before else {}
    if after != before:
        found["reloaded"] = reload_server(module)
    served = [name for name in sections.names if name.lower() in config_after]
    if served:
        module.fail_json(msg="still served to guests after the tool's sections came off: "
                         + "; ".join(why_still_served(name, after) for name in served)
                         + ": take them off by hand", changed=after != before, diff=diff,
                         **found)
    if after == before:
        module.exit_json(changed=bool(found["accounts"] or found["taken_away"]),
                         msg="no copy of the sections is in %s" % CONF, **found)
    module.exit_json(changed=True, diff=diff, **found)


# The module's options, and those that some stages need.
ARGUMENT_SPEC = {
    "stage": {"type": "str", "choices": ["look", "shares", "available", "finish"],
              "required": True},
    "problems": {"type": "list", "elements": "str", "default": []},
    "state": {"type": "str", "choices": ["present", "absent"], "default": "present"},
    "sections": {"type": "str"},
    "shares_runs": {"type": "bool", "default": True},
    "install_runs": {"type": "bool", "default": True},
    "packages": {"type": "list", "elements": "str", "default": []},
    "package": {"type": "str", "default": ""},
    "upgrade": {"type": "bool", "default": False},
    "deb_version": {"type": "str", "default": ""},
    "allow_downgrade": {"type": "bool", "default": False},
    "policy": {"type": "str", "default": ""},
    "make_folders": {"type": "bool", "default": True},
    "group": {"type": "str", "default": "root"},
    "mode": {"type": "str", "default": "2770"},
    "deb": {"type": "str", "default": ""},
    "accounts": {"type": "list", "elements": "dict", "default": [], "options": {
        "name": {"type": "str", "required": True},
        "password": {"type": "str", "required": True, "no_log": True}}},
}
REQUIRED_IF = [("stage", "look", ["sections"]), ("stage", "shares", ["sections"])]


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, required_if=REQUIRED_IF,
                           supports_check_mode=True)
    params = module.params
    sections = Sections(params["sections"] or "")
    if params["stage"] == "available":
        available(module)
    if params["stage"] == "finish":
        taken = tidy(module)
        module.exit_json(changed=bool(taken), taken_away=taken)
    # After an install, its end first: nothing that follows keeps it from happening.
    found = {"taken_away": tidy(module) if params["stage"] == "shares" else []}
    if params["stage"] == "look":
        if params["problems"]:
            module.fail_json(msg="; ".join(params["problems"]))
        found.update(look(module, sections))
        if found["needs_install"] and params["install_runs"]:
            found["prepared"] = prepare(module, found)
            module.exit_json(changed=bool(found["prepared"]), **found)
        if found["needs_install"] and found["needed_first"]:
            module.fail_json(msg="the host needs %s first: %s installs it"
                             % (", ".join(found["needed_first"]), INSTALL_TAG), **found)
    # Only the install's tag: after an install, its end alone.
    if not params["shares_runs"]:
        module.exit_json(changed=bool(found["taken_away"]), **found)
    found["needs_install"] = False
    # The accounts first: a client that signs needs them as soon as the shares are there.
    found["accounts"] = (accounts_present(module) if params["state"] == "present"
                         else accounts_absent(module))
    preview = Preview(module)
    try:
        if params["state"] == "present":
            present(module, sections, preview, found)
        absent(module, sections, preview, found)
    finally:
        preview.close()


if __name__ == "__main__":
    main()
