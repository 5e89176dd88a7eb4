#!/usr/bin/python3
"""Runs beside real writers that take no lock, each started at a random moment
around one run: ed and ex rewriting the file in place from their buffer, cp
of a small file over it, a shell writing it line by line, truncate -s -1, and
a loop of >> appends. Each in two ways: as the run finds it, where it takes a
lease, and with another process holding the file open all along, where the
kernel gives it none.

The verdict of each trial: no NUL byte; every byte the writer meant to leave
is there, once; the sections are there at most once, and only whole; testparm
reads the file, keeps the writer's [global], and serves the four shares
wherever the sections are there. A run that exits 0 leaves them there, or the
writer's content came after it, whole; one that exits 1 leaves none of its
bytes.

Usage: unlocked_writers.py PROGRAM SHARES_FILE [TRIALS]
"""

import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

PROGRAM, SHARES_FILE = os.path.abspath(sys.argv[1]), sys.argv[2]
TRIALS = int(sys.argv[3]) if len(sys.argv) > 3 else 150
CONF = "etc/samba/smb.conf"

with open(SHARES_FILE, "rb") as f:
    SHARES = f.read()
HEADERS = [line + b"\n" for line in SHARES.split(b"\n") if line.startswith(b"[")]
assert len(HEADERS) == 4, HEADERS

# Guests reach the shares only through this line of [global]: a writer's
# bytes cut or turned to NUL before it show up as its default, Never.
BASE = b"[global]\n   workgroup = WORKGROUP\n   map to guest = Bad User\n"
while len(BASE) < 6000:
    BASE += b"   comment = a line of the administrator's own configuration\n"
BASE += b"[data]\n   path = /srv/data\n   browseable = no\n"
# The run as released, traced so that its write and its check take a few
# milliseconds rather than microseconds: each writer then acts inside them
# often, rather than once in a thousand trials.
STRACE = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=writev:delay_enter=1500",
          "-e", "inject=fsync:delay_enter=1500", "-e", "inject=pread64:delay_enter=500"]
SMALL = b"[global]\n   workgroup = OTHER\n   map to guest = Bad User\n# cp was here\n"


def skip(why):
    if os.environ.get("CI") == "true":
        print(f"unlocked_writers: cannot run under CI: {why}", file=sys.stderr)
        sys.exit(1)
    print(f"unlocked_writers: skipped: {why}", file=sys.stderr)
    sys.exit(77)


for tool in ("ed", "vim.tiny", "testparm", "truncate", "cp", "sh", "strace"):
    if shutil.which(tool) is None:
        skip(f"{tool} is not installed")


# Each writer: the command that writes, run in the trial's directory, and the
# marker lines it leaves (all of them must be in the file, once each).
def writers():
    lines = [f"# line {i} of an append loop".encode() for i in range(20)]
    loop = "; ".join(f"echo '{line.decode()}' >> {CONF}" for line in lines)
    return {
        "ed": (["ed", "-s", CONF], b"$a\n# ed was here\n.\nw\nq\n", [b"# ed was here"]),
        "ex": (["vim.tiny", "-E", "-s", "-u", "NONE", "-i", "NONE", "-N",
                "-c", "set backupcopy=yes", "-c", "$a|# ex was here", "-c", "wq", CONF],
               None, [b"# ex was here"]),
        "cp": (["cp", "small.conf", CONF], None, [b"# cp was here"]),
        "sh": (["sh", "-c", f'while IFS= read -r line; do printf "%s\\n" "$line"; done '
                f"< lines.conf > {CONF}"], None, [b"# sh was here"]),
        "truncate": (["truncate", "-s", "-1", CONF], None, []),
        "appends": (["sh", "-c", loop], None, lines),
    }


WRITERS = writers()


def testparm(path):
    done = subprocess.run(["testparm", "-s", path], capture_output=True, timeout=60)
    return done.returncode, done.stdout.decode(errors="replace")


LEFT = re.compile(rb"\(the (last )?(\d+) bytes it had appended at offset (\d+) could not be taken back"
                  rb"(?:; the section before them may have taken their lines)?\)")


def without_what_is_said_left(err, data):
    """The file without the bytes that runs of status 2 say they left, as an
    administrator takes them out; None where they are not there."""
    for last, count, offset in sorted(((last, int(n), int(at)) for last, n, at in LEFT.findall(err)),
                                      key=lambda left: -left[2]):
        left = data[offset:offset + count]
        # The last bytes of a copy, that another writer wrote over the first of.
        if last and not SHARES.endswith(left):
            return None
        if len(left) != count or not (SHARES.startswith(left.lstrip(b"\n"))
                                      or SHARES.endswith(left)):
            return None
        data = data[:offset] + data[offset + count:]
    return data


def judge(name, mode, statuses, err, data, directory, wrote):
    """The trial's faults, as lines; none when it is sound."""
    faults = []
    if 2 in statuses:
        # What the message says is left must be there, and the file without
        # it is judged as any other.
        taken_out = without_what_is_said_left(err, data)
        # A shell writing at its own offset may write over them after the run.
        if taken_out is None and name == "sh" and data == BASE + b"# sh was here\n":
            taken_out = data
        if taken_out is None:
            return [f"{name}, {mode}: exit {statuses} {err.decode(errors='replace').strip()}: "
                    "what it says it left is not there"]
        data = taken_out
        directory = tempfile.mkdtemp(prefix="papyrodesk-race-undone.", dir=directory)
        os.makedirs(os.path.join(directory, "etc/samba"))
        with open(os.path.join(directory, CONF), "wb") as f:
            f.write(data)
    _, _, markers = WRITERS[name]
    if b"\0" in data:
        faults.append("a NUL byte in the file")
    # A writer may decline to write: vim, at times, when the file grew as it
    # read it. Only one that opened the file to write must have left its lines.
    for marker in markers if wrote else []:
        if data.count(marker + b"\n") != 1 and not data.endswith(marker):
            faults.append(f"the writer's line {marker!r} is there {data.count(marker)} times")
    copies = data.count(SHARES)
    if name == "truncate" and not data.endswith(SHARES) and data.endswith(SHARES[:-1]):
        copies += 1  # cut after the run, its last line feed with it
    # Each of the four headers as often as there are whole copies: a part of a
    # copy, wherever it starts, has one header fewer than another.
    for header in HEADERS:
        if data.count(header) != copies:
            faults.append(f"{data.count(header)} {header.decode().strip()} headers, "
                          f"{copies} whole copies")
    # Each copy is one run's that did not exit 1.
    if copies > sum(1 for status in statuses if status != 1):
        faults.append(f"{copies} whole copies from runs of status {statuses}")
    # Under a lease no writer comes between a run's plan and its check, so a
    # run alone can always take back what a writer did to its bytes while the
    # disk synced, and go round. (Of two runs, the one waiting for the lock
    # opens the file at each try, and may keep the lease from the other as it
    # asks for it again.)
    if mode == "lease" and 2 in statuses:
        faults.append("exit 2 where the run had its lease")
    if any(status not in (0, 1, 2) for status in statuses):
        faults.append(f"exit {statuses}")
    if 0 in statuses and copies == 0:
        # The writer came after the run: its own content alone is the file.
        own = {"cp": SMALL, "sh": BASE + b"# sh was here\n"}.get(name)
        if own is not None and data != own:
            faults.append("exit 0, no sections, and the file is not the writer's")
        if name in ("truncate", "appends"):
            faults.append("exit 0 and the sections are gone")
    path = os.path.join(directory, CONF)
    code, parsed = testparm(path)
    if code != 0:
        faults.append(f"testparm refuses the file: {parsed[-300:]}")
    elif "map to guest = Bad User" not in parsed:
        faults.append("testparm no longer finds the writer's map to guest")
    elif copies == 1:
        for share in (b"Entrada", b"Saida", b"Originais Processados", b"Erro"):
            if f"[{share.decode()}]" not in parsed:
                faults.append(f"testparm does not serve [{share.decode()}]")
    if faults:
        return [f"{name}, {mode}: exit {statuses} {err.decode(errors='replace').strip()}: "
                + "; ".join(faults)]
    return []


# As the run finds the file; with another process holding it open all along,
# so that the kernel gives no lease; and two runs at once, one waiting for the
# other's lock.
MODES = ("lease", "no lease", "two runs")


def trial(name, mode, seed):
    rng = random.Random(seed)
    directory = tempfile.mkdtemp(prefix="papyrodesk-race.")
    try:
        os.makedirs(os.path.join(directory, "etc/samba"))
        with open(os.path.join(directory, CONF), "wb") as f:
            f.write(BASE)
        with open(os.path.join(directory, "small.conf"), "wb") as f:
            f.write(SMALL)
        with open(os.path.join(directory, "lines.conf"), "wb") as f:
            f.write(BASE + b"# sh was here\n")
        holder = None
        if mode == "no lease":
            holder = os.open(os.path.join(directory, CONF), os.O_RDONLY)
        command, stdin, _ = WRITERS[name]
        # The writer first or the run first, a few milliseconds apart.
        writer_first = rng.random() < 0.5
        gap = rng.uniform(0, 0.010)
        if mode == "no lease" and not writer_first:
            gap += 0.255  # the run asks for its lease a quarter of a second first

        def start_writer():
            # vim is traced for its opens alone: whether it wrote to the file
            # at all. The others always write.
            traced = ["strace", "-f", "-qq", "-e", "trace=openat", "-o", "writer.trace"]
            return subprocess.Popen((traced if name == "ex" else []) + command, cwd=directory,
                                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)

        def start_run():
            return subprocess.Popen(STRACE + [PROGRAM], cwd=directory, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)

        first = start_writer() if writer_first else start_run()
        time.sleep(gap)
        second = start_run() if writer_first else start_writer()
        writer, run = (first, second) if writer_first else (second, first)
        runs = [run] + ([start_run()] if mode == "two runs" else [])
        if stdin is not None:
            writer.stdin.write(stdin)
        writer.stdin.close()
        said = [each.communicate(timeout=60) for each in runs]
        out = b"".join(o for o, _ in said)
        err = b"".join(e for _, e in said)
        writer.wait(timeout=60)
        if holder is not None:
            os.close(holder)
        with open(os.path.join(directory, CONF), "rb") as f:
            data = f.read()
        wrote = True
        if name == "ex":
            with open(os.path.join(directory, "writer.trace"), encoding="utf-8",
                      errors="replace") as f:
                wrote = any(f'"{CONF}"' in line and ("O_WRONLY" in line or "O_RDWR" in line)
                            and "= -1" not in line for line in f)
        statuses = [each.returncode for each in runs]
        faults = judge(name, mode, statuses, err, data, directory,
                       wrote and writer.returncode == 0)
        if out:
            faults.append(f"{name}: the run printed {out!r}")
        return faults, statuses
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def main():
    jobs = [(name, mode, seed) for name in WRITERS for mode in MODES for seed in range(TRIALS)]
    faults = []
    tally = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2)) as pool:
        for (name, mode, _), (found, statuses) in zip(jobs, pool.map(lambda j: trial(*j), jobs)):
            faults.extend(found)
            counts = tally.setdefault((name, mode), {"sound": 0})
            counts["sound"] += 0 if found else 1
            for status in statuses:
                counts[f"exit {status}"] = counts.get(f"exit {status}", 0) + 1
    for (name, mode), counts in sorted(tally.items()):
        exits = ", ".join(f"{k} {v}" for k, v in sorted(counts.items()) if k != "sound")
        print(f"{name:9} {mode:9} {counts['sound']}/{TRIALS} sound ({exits})")
    for fault in faults[:40]:
        print("FAILED:", fault)
    print(f"{len(jobs)} trials, {len(faults)} unsound")
    return 1 if faults else 0


sys.exit(main())
