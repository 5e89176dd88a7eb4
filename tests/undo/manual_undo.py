#!/usr/bin/python3
"""The manual's ways of undoing a run, run as the manual writes them, with
the scratch file in place of /etc/samba/smb.conf:
  - the preview's record, cut after a check: the file as it was, byte for
    byte, for every end, an unfinished copy at a page boundary among them;
  - the four sections alone: the file as it was, less the line feeds put
    first, where the check lets the cut go; and no cut at all where the run
    finished a copy whose first bytes were the administrator's own, at each
    of the 418 lengths at a page boundary;
  - a file the run created, removed after the check.

Usage: manual_undo.py PROGRAM PREVIEW SHARES_FILE
"""

import os
import subprocess
import sys
import tempfile

PROGRAM, PREVIEW, SHARES_FILE = (os.path.abspath(a) for a in sys.argv[1:4])
CONF = "etc/samba/smb.conf"
with open(SHARES_FILE, "rb") as f:
    SHARES = f.read()

# As the manual has them, with the file and the installed bytes as names.
WITH_RECORD = """n=$(stat -c %s appended)
tail -c "$n" "$conf" | cmp -s - appended &&
    truncate -s -"$n" "$conf"
"""
SECTIONS_ALONE = """tail -c 419 "$conf" |
    cmp -s - "$shares" &&
    [ $(( ($(stat -c %s "$conf") - 419) % 4096 )) -lt 3678 ] &&
    truncate -s -419 "$conf"
"""
CREATED = """cmp -s "$conf" "$shares" &&
    rm "$conf"
"""

failures = []


def shell(directory, script):
    env = dict(os.environ, conf=CONF, shares=SHARES_FILE)
    subprocess.run(["sh", "-c", script], cwd=directory, env=env, check=False)


def case(name, before, how):
    """A run on `before`, then the undo `how`; the file after it."""
    with tempfile.TemporaryDirectory(prefix="papyrodesk-undo.") as directory:
        os.makedirs(os.path.join(directory, "etc/samba"))
        path = os.path.join(directory, CONF)
        if before is not None:
            with open(path, "wb") as f:
                f.write(before)
        with open(os.path.join(directory, "appended"), "wb") as record:
            if subprocess.run([PREVIEW, CONF], cwd=directory, stdout=record,
                              check=False).returncode != 0:
                failures.append(f"{name}: the preview failed")
        if subprocess.run([PROGRAM], cwd=directory, check=False).returncode != 0:
            failures.append(f"{name}: the run failed")
        shell(directory, how)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()


def expect(name, got, wanted):
    if got != wanted:
        failures.append(f"{name}: left {got!r:.120} where {wanted!r:.120} was wanted")


GLOBAL = b"[global]\n   workgroup = WORKGROUP\n"
ends = {
    "a last line feed": GLOBAL,
    "no last line feed": GLOBAL[:-1],
    "a last line carried on": GLOBAL + b"   comment = a \\\n",
    "an empty file": b"",
}
for name, before in ends.items():
    expect(f"{name}, with the record", case(name, before, WITH_RECORD), before)
    feeds = {"no last line feed": b"\n", "a last line carried on": b"\n"}.get(name, b"")
    expect(f"{name}, the sections alone", case(name, before, SECTIONS_ALONE), before + feeds)
expect("a file the run created", case("created", None, CREATED), None)

# An 8192-byte file that ends, from the start of a line, with the first n
# bytes of the sections: the run finishes that copy, and only the record can
# tell which bytes were its own.
for n in range(1, len(SHARES)):
    before = b"#" + b"-" * (8192 - n - 2) + b"\n" + SHARES[:n]
    expect(f"{n} of its bytes already there, with the record",
           case(str(n), before, WITH_RECORD), before)
    expect(f"{n} of its bytes already there, the sections alone",
           case(str(n), before, SECTIONS_ALONE), before[:-n] + SHARES)

for failure in failures[:20]:
    print("FAILED:", failure)
print(f"{len(failures)} undoes wrong")
sys.exit(1 if failures else 0)
