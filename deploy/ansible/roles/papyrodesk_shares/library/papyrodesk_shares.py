#!/usr/bin/python
# What the file server reads of the host's configuration, and the run of
# papyrodesk-shares once per host: looked up and run under one lock, so that
# two plays at once append once.

DOCUMENTATION = r"""
module: papyrodesk_shares
short_description: Read what the server reads, and run papyrodesk-shares once per host
description:
  - With I(state=read), reads the configuration as the file server does, with one C(testparm)
    dump, and returns the global settings that decide what the shares do, the four shares found
    (in any letter case), and whether the file ends with a copy of the sections that a killed
    run left unfinished. It changes nothing.
  - With I(state=appended), takes a lock file of its own, looks the shares up again, and runs
    C(papyrodesk-shares) unless all four are there; a copy that a killed run left unfinished is
    finished by that run. A changed file is checked with one C(testparm) dump.
  - In check mode it runs the tool on a copy of the file, bound over the path in a mount
    namespace of its own, and shows the bytes a real run would write. Where the tool is not
    installed yet, it is taken from I(deb), unpacked to a temporary directory.
  - With I(state=inspect), says which of the packages a run needs are installed and at which
    version, whether a C(policy-rc.d) is there and whether it is this role's own, and whether
    the folders' group exists: all that the role must know before it installs anything, in one
    call. It changes nothing.
  - With I(state=folders), makes the work root (root's, 0755) and the four folders under it,
    owned by I(owner) and I(group) with I(mode); existing folders keep their content and get
    that owner and mode. All in one call.
options:
  state:
    description: What to do.
    type: str
    choices: [inspect, read, folders, appended]
    required: true
  owner:
    description: With I(state=folders), the folders' owner.
    type: str
    default: nobody
  mode:
    description: With I(state=folders), the folders' mode, in octal.
    type: str
    default: "2770"
  group:
    description: With I(state=inspect), the group to look for; with I(state=folders), the folders' group.
    type: str
    default: ""
  policy:
    description: With I(state=inspect), the bytes of this role's own policy.
    type: str
    default: ""
  package:
    description: >-
      With I(state=inspect), the package to be installed by name, which the host's repositories
      must have unless it is installed.
    type: str
    default: ""
  deb:
    description: The package, on the host, to take the tool from in check mode where it is not installed.
    type: str
    default: ""
"""

import fcntl
import grp
import pwd
import hashlib
import os
import re
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule

CONF = "/etc/samba/smb.conf"
TOOL = "/usr/sbin/papyrodesk-shares"
SHIPPED = "/usr/share/papyrodesk-shares/shares.conf"
LOCK = "/run/lock/papyrodesk-shares-role.lock"
SHARES = ["Entrada", "Saida", "Originais Processados", "Erro"]
ROOT = "/var/papyrodesk"
EXPECTED = {"browseable": "Yes", "read only": "No", "guest ok": "Yes"}
GLOBALS = ["guest account", "config backend", "config file", "map to guest", "force user"]
PACKAGES = ["samba-common", "samba-common-bin", "samba", "papyrodesk-shares"]
POLICY = "/usr/sbin/policy-rc.d"


def read_bytes(path):
    try:
        with open(path, "rb") as text:
            return text.read()
    except FileNotFoundError:
        return None


def shown(data):
    """Bytes as a diff shows them: bytes that are not UTF-8 escaped, not replaced."""
    return (data or b"").decode("utf-8", "backslashreplace")


def unfinished_length(data, sections):
    """How many of the first bytes of the sections, not all of them, the file
    ends with from the start of a line, as a killed run leaves them: 0 when
    it does not end so. As the tool, only at the end of a page of the file,
    where the kernel stops a killed write: elsewhere such lines are the
    administrator's own."""
    if not data or not sections or len(data) % 4096 != 0:
        return 0
    for k in range(min(len(data), len(sections) - 1), 0, -1):
        starts_line = len(data) == k or data[-k - 1:-k] == b"\n"
        if starts_line and data.endswith(sections[:k]):
            return k
    return 0


def dump(module):
    """The configuration as testparm reads it, defaults included: a dict of
    sections by their lower-case names, each a dict of parameters; or None
    with testparm's words when it cannot load the file."""
    if not os.path.exists(CONF):
        return None, "%s is missing" % CONF
    if shutil.which("testparm") is None:
        return None, "testparm is not installed"
    rc, out, err = module.run_command(["testparm", "-s", "-v", CONF])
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


def headers_in(data):
    """The four shares whose headers stand in the file, in any letter case:
    what can be told without testparm, which a check run may not have yet."""
    lines = {line.strip().lower() for line in (data or b"").decode("utf-8", "replace").splitlines()}
    return [s for s in SHARES if "[%s]" % s.lower() in lines]


def look(module, sections):
    config, why = dump(module)
    data = read_bytes(CONF)
    if config is not None:
        present = [s for s in SHARES if s.lower() in config]
    elif shutil.which("testparm") is None:
        present = headers_in(data)
    else:
        present = []
    settings = {}
    if config is not None:
        settings = {name: config.get("global", {}).get(name, "") for name in GLOBALS}
    return {
        "loaded": config is not None,
        "testparm": shutil.which("testparm") is not None,
        "why_not_loaded": why,
        "settings": settings,
        "present": present,
        "unfinished": unfinished_length(data, sections),
        "tool_installed": os.path.exists(TOOL),
    }, config


def refuse_or_warn(module, found):
    """Refuses a configuration whose shares the server would not read, or
    where appending would be wrong; warns of what changes what guests may do."""
    settings = found["settings"]
    backend, other = settings.get("config backend", ""), settings.get("config file", "")
    why = None
    if backend == "registry":
        why = ("config backend = registry in [global]: the server reads its shares from the "
               "registry and would ignore those appended to %s" % CONF)
    elif other not in ("", CONF):
        why = ("config file = %s in [global]: the server reads that file and would ignore the "
               "shares appended to %s" % (other, CONF))
    elif found["present"] and len(found["present"]) != len(SHARES) and not found["unfinished"]:
        why = ("some of the four shares are there already (%s), not all; appending would add "
               "the others beside them: fix the configuration by hand" % ", ".join(found["present"]))
    if why:
        module.fail_json(msg=why, **found)
    if settings.get("map to guest", "").lower() == "never":
        module.warn("map to guest = Never in [global] refuses guests; the shares admit none")
    for name in ("guest account", "force user"):
        if settings.get(name) == "root":
            module.warn("%s = root in [global]; guests would write to the shares as root" % name)


def check_shares(config):
    """What is wrong with the four shares as the server reads them, if anything."""
    wrong = []
    for share in SHARES:
        section = (config or {}).get(share.lower())
        if section is None:
            wrong.append("[%s] is missing" % share)
            continue
        want = dict(EXPECTED, path=ROOT + "/" + share.replace(" ", "_"))
        # A share lists only what it sets itself; the rest it takes from
        # [global], which the dump shows whole.
        defaults = (config or {}).get("global", {})
        for key, value in want.items():
            got = section.get(key, defaults.get(key))
            if got != value:
                wrong.append("[%s] %s is '%s', not '%s'" % (share, key, got, value))
    return wrong


def simulate(module, tool):
    """The file as a run of `tool` would leave it, made on a copy."""
    work = tempfile.mkdtemp(prefix="papyrodesk-shares-check.")
    try:
        copy = os.path.join(work, "samba")
        os.mkdir(copy, 0o755)
        if os.path.exists(CONF):
            shutil.copy2(CONF, os.path.join(copy, "smb.conf"))
        rc, out, err = module.run_command(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount --bind "$1" /etc/samba && exec "$2"', "sh", copy, tool])
        if rc != 0:
            module.fail_json(msg=err.strip() or "papyrodesk-shares exited with status %d" % rc, rc=rc)
        return read_bytes(os.path.join(copy, "smb.conf"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_run(module, before, sections):
    """What a check run shows: the bytes a real run would write."""
    if os.path.exists(TOOL) and os.path.isdir("/etc/samba"):
        return simulate(module, TOOL)
    deb = module.params["deb"]
    if deb and os.path.exists(deb):
        work = tempfile.mkdtemp(prefix="papyrodesk-shares-deb.")
        try:
            module.run_command(["dpkg-deb", "-x", deb, work], check_rc=True)
            sections = read_bytes(os.path.join(work, SHIPPED[1:])) or sections
            if os.path.isdir("/etc/samba"):
                return simulate(module, os.path.join(work, TOOL[1:]))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    # No /etc/samba yet: it comes with samba-common, whose stock file ends in
    # a line feed, so the sections go right after it.
    return (before or b"") + (sections or b"(the four share sections of papyrodesk-shares)\n")


def inspect(module):
    rc, out, err = module.run_command(
        ["dpkg-query", "-W", "-f=${Package} ${db:Status-Status} ${Version}\\n"] + PACKAGES)
    installed = {name: "" for name in PACKAGES}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] == "installed":
            installed[fields[0]] = fields[2]
    policy = read_bytes(POLICY)
    ours = module.params["policy"].encode()
    found = {"installed": installed, "policy_exists": policy is not None,
             "policy_ours": policy is not None and hashlib.sha256(policy).digest() ==
             hashlib.sha256(ours).digest()}
    group = module.params["group"]
    if group:
        try:
            grp.getgrnam(group)
        except KeyError:
            module.fail_json(msg="papyrodesk_shares_folder_group: no group %s on the host" % group,
                             **found)
    package = module.params["package"]
    if package and not installed["papyrodesk-shares"]:
        rc, out, err = module.run_command(["apt-cache", "show", "--no-all-versions", package])
        if rc != 0:
            module.fail_json(msg="papyrodesk_shares_deb is empty and the hosts' repositories have "
                             "no package %s (is the host's apt cache old?)" % package, **found)
    module.exit_json(changed=False, **found)


def folders(module):
    """Makes the work root and the four folders, as they must be."""
    try:
        owner = pwd.getpwnam(module.params["owner"]).pw_uid
        group = grp.getgrnam(module.params["group"]).gr_gid
        mode = int(module.params["mode"], 8)
    except (KeyError, ValueError) as error:
        module.fail_json(msg="cannot make the folders: %s" % error)
    wanted = [(ROOT, 0, 0, 0o755)] + [
        (ROOT + "/" + share.replace(" ", "_"), owner, group, mode) for share in SHARES]
    changed = []
    for path, uid, gid, bits in wanted:
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            st = None
        if st is not None and not os.path.isdir(path):
            module.fail_json(msg="%s is there and is not a folder" % path)
        if st is not None and (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (uid, gid, bits):
            continue
        changed.append(path)
        if module.check_mode:
            continue
        if st is None:
            os.mkdir(path, 0o700)
        os.chown(path, uid, gid)
        os.chmod(path, bits)
    module.exit_json(changed=bool(changed), made=changed)


def main():
    module = AnsibleModule(
        argument_spec={
            "state": {"type": "str", "choices": ["inspect", "read", "folders", "appended"], "required": True},
            "deb": {"type": "str", "default": ""},
            "group": {"type": "str", "default": ""},
            "policy": {"type": "str", "default": ""},
            "package": {"type": "str", "default": ""},
            "owner": {"type": "str", "default": "nobody"},
            "mode": {"type": "str", "default": "2770"},
        },
        supports_check_mode=True,
    )
    if module.params["state"] == "inspect":
        inspect(module)
    if module.params["state"] == "folders":
        folders(module)
    sections = read_bytes(SHIPPED)
    if module.params["state"] == "read":
        found, _ = look(module, sections)
        refuse_or_warn(module, found)
        module.exit_json(changed=False, **found)

    # Two plays at once: the second waits here, and then finds the shares.
    with open(LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        found, _ = look(module, sections)
        if not found["unfinished"]:
            if len(found["present"]) == len(SHARES):
                module.exit_json(changed=False, msg="the four shares are there already", **found)
            if found["present"]:
                module.fail_json(msg="some of the four shares are there already (%s), not all"
                                 % ", ".join(found["present"]), **found)
            if not found["loaded"] and found["testparm"] and os.path.exists(CONF):
                module.fail_json(msg="the server cannot load %s: %s" % (CONF, found["why_not_loaded"]),
                                 **found)
        before = read_bytes(CONF)
        if module.check_mode:
            after = check_run(module, before, sections)
        else:
            rc, out, err = module.run_command([TOOL])
            if rc != 0:
                module.fail_json(msg=err.strip() or "papyrodesk-shares exited with status %d" % rc,
                                 rc=rc)
            after = read_bytes(CONF)
            config, why = dump(module)
            wrong = check_shares(config) if config is not None else [why]
            if wrong:
                module.fail_json(msg="after the run: " + "; ".join(wrong), changed=True)
    module.exit_json(changed=True, diff={"before": shown(before), "after": shown(after),
                                         "before_header": CONF, "after_header": CONF})


if __name__ == "__main__":
    main()
