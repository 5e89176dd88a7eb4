#!/usr/bin/python3
"""The manual's ways of undoing a run, run as the manual writes them, with
the scratch file in place of /etc/samba/smb.conf:
  - the preview's record, cut after a check: the file as it was, byte for
    byte, for every end, an unfinished copy at a page boundary among them;
  - the four sections alone: the file as it was, less the line feeds put
    first, where the check lets the cut go; and no cut at all where the run
    finished a copy whose first bytes were the administrator's own, at each
    of the 418 lengths at a page boundary;
  - a file the run created, removed after the check;
and its way to run the program once per host: the run where the file holds
no copy of the sections, or a copy that a killed run left unfinished; none
where each of the four headers is there as often as whole copies are; a
refusal, with the file as it was, where a part of a copy or a share of one of
their names is there.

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

ONCE_PER_HOST = """copies=$(awk 'NR == FNR { want = want $0 "\\n"; next }
        { have = have $0 "\\n" }
        END { for (n = 0; (at = index("\\n" have, "\\n" want)) > 0; n++)
                  have = substr(have, at + length(want))
              print n }' "$shares" "$conf" 2>/dev/null)
whole=yes
for header in '[Entrada]' '[Saida]' '[Originais Processados]' '[Erro]'; do
    n=$(grep -cxF "$header" "$conf" 2>/dev/null)
    [ "${n:-0}" = "${copies:-0}" ] || whole=no
done
if [ "$whole" = no ] &&
    [ "$(papyrodesk-shares-preview "$conf" | wc -c)" -ge 419 ]; then
    echo "$conf: part of a copy of the shares, or a share of" \\
        "one of their names: see papyrodesk-shares(8)" >&2
    exit 1
fi
[ "$whole" = yes ] && [ "${copies:-0}" -gt 0 ] || papyrodesk-shares
"""

failures = []


def shell(directory, script):
    env = dict(os.environ, conf=CONF, shares=SHARES_FILE)
    subprocess.run(["sh", "-c", script], cwd=directory, env=env, check=False)


def put_conf(directory, before):
    """The configuration below `directory`, holding `before` (none: no file);
    its path."""
    os.makedirs(os.path.join(directory, "etc/samba"))
    path = os.path.join(directory, CONF)
    if before is not None:
        with open(path, "wb") as f:
            f.write(before)
    return path


def case(name, before, how):
    """A run on `before`, then the undo `how`; the file after it."""
    with tempfile.TemporaryDirectory(prefix="papyrodesk-undo.") as directory:
        path = put_conf(directory, before)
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

# Once per host, with the programs under the names the manual gives them.
with tempfile.TemporaryDirectory(prefix="papyrodesk-bin.") as bin_dir:
    os.symlink(PROGRAM, os.path.join(bin_dir, "papyrodesk-shares"))
    os.symlink(PREVIEW, os.path.join(bin_dir, "papyrodesk-shares-preview"))
    page = b"#" + b"-" * (8192 - 100 - 2) + b"\n"
    once = [
        # name, the file before, its status, the file after
        ("no file", None, 0, SHARES),
        ("no copy", GLOBAL, 0, GLOBAL + SHARES),
        ("a whole copy", GLOBAL + SHARES, 0, GLOBAL + SHARES),
        ("two whole copies", GLOBAL + SHARES + SHARES, 0, GLOBAL + SHARES + SHARES),
        ("a copy a killed run left unfinished", page + SHARES[:100], 0, page + SHARES),
        ("the last bytes of a copy after another writer's",
         GLOBAL + b"[data]\n   path = /srv/data" + SHARES[60:], 1, None),
        ("a whole copy and the last bytes of another",
         GLOBAL + SHARES + b"[data]\n" + SHARES[60:], 1, None),
        ("a share of one of their names", GLOBAL + b"[Erro]\n   path = /srv/erro\n", 1, None),
    ]
    for name, before, status, after in once:
        with tempfile.TemporaryDirectory(prefix="papyrodesk-once.") as directory:
            path = put_conf(directory, before)
            env = dict(os.environ, conf=CONF, shares=SHARES_FILE,
                       PATH=bin_dir + os.pathsep + os.environ["PATH"])
            done = subprocess.run(["sh", "-c", ONCE_PER_HOST], cwd=directory, env=env,
                                  capture_output=True, check=False)
            left = None
            if os.path.exists(path):
                with open(path, "rb") as f:
                    left = f.read()
            if done.returncode != status:
                failures.append(f"once per host, {name}: status {done.returncode}, "
                                f"not {status}: {done.stderr!r:.200}")
            expect(f"once per host, {name}", left, before if after is None else after)

for failure in failures[:20]:
    print("FAILED:", failure)
print(f"{len(failures)} undoes wrong")
sys.exit(1 if failures else 0)
