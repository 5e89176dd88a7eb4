#!/usr/bin/python
# Runs papyrodesk-shares unless the four shares are there already, and shows
# what it appended as a diff of the configuration.

DOCUMENTATION = r"""
module: papyrodesk_shares_append
short_description: Run papyrodesk-shares once, and show what it appended
description:
  - Runs C(papyrodesk-shares), which appends the four shares to /etc/samba/smb.conf,
    unless I(present) says they are there already.
  - In check mode it runs nothing and shows the sections that a run would append.
  - A failed run fails with the program's own message.
options:
  present:
    description: Whether the configuration has the four shares already.
    type: bool
    required: true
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


def diff(before, after):
    return {"before": before, "after": after, "before_header": CONF, "after_header": CONF}


def main():
    module = AnsibleModule(
        argument_spec={"present": {"type": "bool", "required": True}},
        supports_check_mode=True,
    )
    if module.params["present"]:
        module.exit_json(changed=False, msg="the four shares are there already")
    before = read(CONF)
    if module.check_mode:
        sections = read(SHIPPED) or "(the four share sections of papyrodesk-shares)\n"
        module.exit_json(changed=True, diff=diff(before, before + sections))
    rc, out, err = module.run_command(["papyrodesk-shares"])
    if rc != 0:
        module.fail_json(msg=err.strip() or "papyrodesk-shares exited with status %d" % rc, rc=rc)
    module.exit_json(changed=True, diff=diff(before, read(CONF)))


if __name__ == "__main__":
    main()
