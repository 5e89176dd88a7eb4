#!/usr/bin/python
# Runs papyrodesk-shares unless the four shares are there already, and shows
# what it appended as a diff of the configuration. Also finishes a copy of the
# shares that a killed run left unfinished at the end of the file, which the
# server cannot read until it is finished.

DOCUMENTATION = r"""
module: papyrodesk_shares_append
short_description: Run papyrodesk-shares once, and show what it appended
description:
  - Runs C(papyrodesk-shares), which appends the four shares to /etc/samba/smb.conf,
    unless I(present) says they are there already.
  - In check mode it runs nothing and shows the sections that a run would append.
  - A failed run fails with the program's own message.
  - With I(unfinished_only), it runs C(papyrodesk-shares) only where the file ends with part of
    a copy of the sections, from the start of a line, as a killed run leaves it; the run finishes
    that copy.
options:
  present:
    description: Whether the configuration has the four shares already.
    type: bool
    default: false
  unfinished_only:
    description: Only finish a copy that a killed run left unfinished.
    type: bool
    default: false
"""

from ansible.module_utils.basic import AnsibleModule

CONF = "/etc/samba/smb.conf"
SHIPPED = "/usr/share/papyrodesk-shares/shares.conf"


def read(path):
    try:
        with open(path, "rb") as text:
            return text.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def unfinished_length(path, sections):
    """How many of the first bytes of the sections, not all of them, the file
    ends with from the start of a line: 0 when it does not end so."""
    try:
        with open(path, "rb") as text:
            data = text.read()
    except FileNotFoundError:
        return 0
    for k in range(min(len(data), len(sections) - 1), 0, -1):
        starts_line = len(data) == k or data[-k - 1:-k] == b"\n"
        if starts_line and data.endswith(sections[:k]):
            return k
    return 0


def diff(before, after):
    return {"before": before, "after": after, "before_header": CONF, "after_header": CONF}


def main():
    module = AnsibleModule(
        argument_spec={
            "present": {"type": "bool", "default": False},
            "unfinished_only": {"type": "bool", "default": False},
        },
        supports_check_mode=True,
    )
    rest = None
    if module.params["unfinished_only"]:
        try:
            with open(SHIPPED, "rb") as shipped:
                sections = shipped.read()
        except FileNotFoundError:
            sections = b""
        unfinished = unfinished_length(CONF, sections) if sections else 0
        if unfinished == 0:
            module.exit_json(changed=False, msg="no unfinished copy of the shares")
        rest = sections[unfinished:].decode("utf-8", "replace")
    elif module.params["present"]:
        module.exit_json(changed=False, msg="the four shares are there already")
    before = read(CONF)
    if module.check_mode:
        sections = rest or read(SHIPPED) or "(the four share sections of papyrodesk-shares)\n"
        module.exit_json(changed=True, diff=diff(before, before + sections))
    rc, out, err = module.run_command(["papyrodesk-shares"])
    if rc != 0:
        module.fail_json(msg=err.strip() or "papyrodesk-shares exited with status %d" % rc, rc=rc)
    module.exit_json(changed=True, diff=diff(before, read(CONF)))


if __name__ == "__main__":
    main()
