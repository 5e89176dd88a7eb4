#!/usr/bin/python3
"""The manuals' shell examples, each run as its page writes it, in the page's
order, on a machine where the package is installed (the fresh minbase of
tests/server/on-this-server.sh, after the role has taken the shares off):
the folders made, the shares declared and looked at, the server told, the
run once per host, each way of undoing a run, the account made by hand and
taken off again; the preview's example on a copy. Afterwards the file is
Debian's stock one again. A block is a page's literal display whose lines
begin with a prompt ("# " for root, "$ " for a user) or carry one on; the
others show messages.

Usage: manual_blocks.py MAN8 MAN1
Exit status: 0 passed, 1 failed."""

import filecmp
import os
import re
import subprocess
import sys
import tempfile

MAN8, MAN1 = sys.argv[1:3]
STOCK = "/usr/share/samba/smb.conf"
CONF = "/etc/samba/smb.conf"


def blocks(page):
    """Each literal display of the page as the shell reads it: roff's escapes
    undone, the prompts taken off, an elision ("...") left out."""
    found, current = [], None
    for line in open(page, encoding="utf-8").read().splitlines():
        if line.startswith(".Bd -literal"):
            current = []
        elif line.startswith(".Ed") and current is not None:
            found.append("\n".join(current) + "\n")
            current = None
        elif current is not None:
            text = line.replace("\\e", "\\").replace("\\&", "")
            if text.strip() == "...":
                continue
            current.append(re.sub(r"^[#$] ", "", text))
    return found


def shell(page):
    """The blocks of a page that are commands: their first line has a prompt,
    or sets a variable (a script)."""
    raw = []
    for line_block in open(page, encoding="utf-8").read().split(".Bd -literal")[1:]:
        first = line_block.split("\n", 2)[1]
        raw.append(bool(re.match(r"^([#$] |[a-z]+=)", first)))
    return [block for block, is_shell in zip(blocks(page), raw) if is_shell]


failures = []


def run(what, block, statuses=(0,), cwd=None, data=None):
    done = subprocess.run(["sh", "-c", block], capture_output=True, text=True, cwd=cwd, input=data,
                          check=False)
    if done.returncode not in statuses:
        failures.append("%s: exit %d: %s%s" % (what, done.returncode, done.stdout, done.stderr))
    return done


page8 = shell(MAN8)
# The order the page gives them in, and what each may end with.
expected = ["the folders", "the shares declared and looked at", "the server told",
            "once per host", "undo with the preview's record", "undo of the sections alone",
            "a file the run created", "an account by hand"]
if len(page8) != len(expected):
    print("manual_blocks: papyrodesk-shares(8) has %d shell examples, not %d: say here how each runs"
          % (len(page8), len(expected)))
    sys.exit(1)
byname = dict(zip(expected, page8))
if not filecmp.cmp(CONF, STOCK, shallow=False):
    print("manual_blocks: %s is not the stock file to begin with" % CONF)
    sys.exit(1)
run("the folders", byname["the folders"])
run("the shares declared and looked at", byname["the shares declared and looked at"])
# smbcontrol fails where smbd does not run, as the page says.
run("the server told", byname["the server told"], statuses=(0, 1))
# The shares are there once: the script runs nothing, and says nothing.
done = run("once per host", byname["once per host"])
if done.stdout or done.stderr:
    failures.append("once per host said: %s%s" % (done.stdout, done.stderr))
if open(CONF, "rb").read().count(b"\n[Entrada]\n") != 1:
    failures.append("once per host appended a second copy")
run("undo with the preview's record", byname["undo with the preview's record"])
run("undo of the sections alone", byname["undo of the sections alone"])
if not filecmp.cmp(CONF, STOCK, shallow=False):
    failures.append("the two undos did not give back the stock file")
# The file is not one the run created: its removal is refused by the check.
run("a file the run created", byname["a file the run created"], statuses=(1,))
if not os.path.exists(CONF):
    failures.append("the removal of a file the run created removed the stock file")
# smbpasswd asks for the password twice.
run("an account by hand", byname["an account by hand"], data="By hand: 4 signatures\n" * 2)
if subprocess.run(["pdbedit", "-L", "-u", "clerk"], capture_output=True, check=False).returncode != 0:
    failures.append("the account made by hand is not in the server's database")
# As the page says it goes.
run("the account taken off", "smbpasswd -x clerk && userdel clerk")

page1 = shell(MAN1)
if len(page1) != 1:
    failures.append("papyrodesk-shares-preview(1) has %d shell examples, not 1" % len(page1))
else:
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "smb.conf"), "wb") as copy:
            copy.write(open(STOCK, "rb").read())
        run("the preview's example", page1[0], cwd=work)
        if open(os.path.join(work, "smb.conf.next"), "rb").read() != \
                open(STOCK, "rb").read() + open("/usr/share/papyrodesk-shares/shares.conf", "rb").read():
            failures.append("the preview's example does not leave the file and the sections")

for failure in failures:
    print("manual_blocks: FAILED: " + failure)
if failures:
    sys.exit(1)
print("manual_blocks: passed: %d examples of papyrodesk-shares(8) and 1 of papyrodesk-shares-preview(1), each as written"
      % len(page8))
