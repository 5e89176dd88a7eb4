#!/usr/bin/python3
"""What a power failure during one run can leave, on a real file system.

Usage: crash_states.py FILESYSTEM PROGRAM FIXTURE

The file system lives on a loop device whose backing file is served by a
small FUSE file system (this script, run as "serve"), which records every
block write the loop device passes on and every flush. One run of PROGRAM
(the build that writes etc/samba/smb.conf below its working directory) goes
on that file system, from a few starting files. Then every state a power cut
can leave is made again from the record, on a copy of the image: every prefix
of the writes from the start of the run, and every such prefix that lacks one
of the writes since the last flush before its end. Each is mounted (the
journal replays) and the file is held to what the run promises: the old bytes
or the old bytes with the whole sections, and once the run has exited 0, the
whole sections only; a file that did not exist is absent, empty or whole.

One more state is the kernel's and not the run's: where something writes the
file back while the run's one write is between two pages (another program's
sync, memory pressure), the journal can commit the size at the page edge, and
a power cut then leaves the sections cut there, as a killed run does. Such a
state is accepted only if the next run finishes it, and only if the run from
that start comes out clean when done again; a run that tears its own write
does so every time.

Runs in a mount namespace of its own. Exit status: 0 passed, 1 failed, 77
skipped (never under CI=true).
"""

import errno
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time

RECORD = struct.Struct("<cQI")  # kind (W: write, F: flush), offset, length
CONF = "etc/samba/smb.conf"

# Each file system, as small as its mkfs allows, made so that it writes
# nothing by itself in the background once mounted.
FILESYSTEMS = {
    "ext4": (16, ["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"]),
    "xfs": (300, ["mkfs.xfs", "-q", "-f"]),
    "btrfs": (128, ["mkfs.btrfs", "-q", "-f"]),
}

GLOBAL = b"[global]\n   workgroup = WORKGROUP\n"


def four_thousand_bytes():
    text = b"[global]\n"
    while len(text) < 4000:
        text += b"   comment = a line of a configuration of four thousand bytes\n"
    return text[:3999] + b"\n"


# The files a run starts from: none, a small one, and one whose end makes the
# write cross a page.
STARTS = [("no file", None), ("a small file", GLOBAL), ("4,000 bytes", four_thousand_bytes())]

PAGE = 4096
# How many times a run from one start is done when its states hold a copy cut
# at a page edge, before that is put down to the run.
ATTEMPTS = 3


def say(text):
    print("crash-states: " + text, file=sys.stderr, flush=True)


def skip(why):
    if os.environ.get("CI") == "true":
        say("cannot run under CI: " + why)
        sys.exit(1)
    say("skipped: " + why)
    sys.exit(77)


def run(*argv, **kwargs):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


# --- the FUSE file system that records -------------------------------------


def serve(image, log, mountpoint):
    from fusepy import FUSE, FuseOSError, Operations  # python3-fusepy

    class Recording(Operations):
        def __init__(self):
            self.fd = os.open(image, os.O_RDWR)
            self.log = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)

        def getattr(self, path, fh=None):
            if path == "/":
                return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
            if path == "/disk.img":
                size = os.fstat(self.fd).st_size
                return {"st_mode": stat.S_IFREG | 0o600, "st_nlink": 1, "st_size": size}
            raise FuseOSError(errno.ENOENT)

        def readdir(self, path, fh):
            return [".", "..", "disk.img"]

        def open(self, path, flags):
            return 0

        def read(self, path, size, offset, fh):
            return os.pread(self.fd, size, offset)

        def write(self, path, data, offset, fh):
            os.pwrite(self.fd, data, offset)
            os.write(self.log, RECORD.pack(b"W", offset, len(data)) + data)
            return len(data)

        def fsync(self, path, datasync, fh):
            os.write(self.log, RECORD.pack(b"F", 0, 0))
            return 0

        def flush(self, path, fh):
            return 0

        def truncate(self, path, length, fh=None):
            raise FuseOSError(errno.EPERM)

    FUSE(Recording(), mountpoint, foreground=True, nothreads=True)


# --- the test ---------------------------------------------------------------


def read_log(log):
    with open(log, "rb") as f:
        data = f.read()
    records, at = [], 0
    while at < len(data):
        kind, offset, length = RECORD.unpack_from(data, at)
        at += RECORD.size
        records.append((kind, offset, data[at:at + length]))
        at += length
    return records


def wait_for(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


class Recorder:
    """The FUSE file system serving an image, and the loop device over it."""

    def __init__(self, work, image):
        self.work = work
        self.fuse_dir = os.path.join(work, "fuse")
        self.log = os.path.join(work, "log")
        os.mkdir(self.fuse_dir)
        open(self.log, "wb").close()
        self.server = subprocess.Popen(
            ["/usr/bin/python3", os.path.abspath(__file__), "serve", image, self.log, self.fuse_dir],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.device = None
        if not wait_for(lambda: os.path.exists(os.path.join(self.fuse_dir, "disk.img"))):
            self.close()
            raise RuntimeError("the recording file system did not come up: " +
                               self.server.stderr.read().decode(errors="replace"))
        self.device = run("losetup", "--find", "--show",
                          os.path.join(self.fuse_dir, "disk.img")).stdout.decode().strip()

    def close(self):
        if self.device:
            subprocess.run(["losetup", "--detach", self.device], check=False)
            self.device = None
        subprocess.run(["umount", self.fuse_dir], check=False, stderr=subprocess.DEVNULL)
        try:
            self.server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()


def make_image(work, fs, start):
    """A fresh file system holding the start's file, as a sparse file."""
    size_mib, mkfs = FILESYSTEMS[fs]
    image = os.path.join(work, "base.img")
    with open(image, "wb") as f:
        f.truncate(size_mib << 20)
    run(*mkfs, image)
    mnt = os.path.join(work, "mnt")
    os.makedirs(mnt, exist_ok=True)
    run("mount", "-o", "loop", image, mnt)
    try:
        os.makedirs(os.path.join(mnt, "etc/samba"))
        if start is not None:
            with open(os.path.join(mnt, CONF), "wb") as f:
                f.write(start)
    finally:
        run("umount", mnt)
    return image


def replay(work, base, records, wanted, program=None):
    """A copy of `base` with the writes among `records` whose indexes are in
    `wanted`, and what the file then holds once mounted: its bytes, or None.
    With `program`, what it holds after that program has run there once."""
    image = os.path.join(work, "state.img")
    run("cp", "--sparse=always", base, image)
    fd = os.open(image, os.O_WRONLY)
    try:
        for index in wanted:
            kind, offset, data = records[index]
            if kind == b"W":
                os.pwrite(fd, data, offset)
    finally:
        os.close(fd)
    mnt = os.path.join(work, "mnt")
    mounted = subprocess.run(["mount", "-o", "loop", image, mnt], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    if mounted.returncode != 0:
        return "unmountable: " + mounted.stderr.decode(errors="replace").strip()
    try:
        if program is not None:
            done = subprocess.run([program], cwd=mnt, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if done.returncode != 0:
                return "the next run failed: " + done.stderr.decode(errors="replace").strip()
        path = os.path.join(mnt, CONF)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()
    finally:
        run("umount", mnt)


def cut_at_a_page_edge(left, old, sections):
    """Whether `left` is `old` and the sections cut at a page edge."""
    if not isinstance(left, bytes) or len(left) % PAGE != 0 or not old.endswith(b"\n"):
        return False
    copied = len(left) - len(old)
    return 0 < copied < len(sections) and left == old + sections[:copied]


def one_start(fs, program, sections, name, start):
    """Returns the failures for one run from one start, the states looked at,
    and how many of them held the sections cut at a page edge and were then
    finished by the next run."""
    work = tempfile.mkdtemp(prefix="crash-states.")
    failures = []
    try:
        base = make_image(work, fs, start)
        pristine = os.path.join(work, "pristine.img")
        run("cp", "--sparse=always", base, pristine)
        recorder = Recorder(work, base)
        mnt = os.path.join(work, "mnt")
        try:
            run("mount", recorder.device, mnt)
            run("sync", "--file-system", mnt)
            before_run = len(read_log(recorder.log))
            done = subprocess.run([program], cwd=mnt, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            after_run = len(read_log(recorder.log))
            with open(os.path.join(mnt, CONF), "rb") as f:
                result = f.read()
            run("umount", mnt)
        finally:
            recorder.close()
        if done.returncode != 0:
            return ["%s: the run failed: %s" % (name, done.stderr.decode(errors="replace"))], 0, 0
        old = start or b""
        whole = old + (b"" if old.endswith(b"\n") or not old else b"\n") + sections
        if result != whole:
            return ["%s: the run did not append the sections" % name], 0, 0

        records = read_log(recorder.log)
        # The image as it was when the run started: everything before it applied.
        run_base = os.path.join(work, "run-base.img")
        run("cp", "--sparse=always", pristine, run_base)
        fd = os.open(run_base, os.O_WRONLY)
        for kind, offset, data in records[:before_run]:
            if kind == b"W":
                os.pwrite(fd, data, offset)
        os.close(fd)

        run_records = list(range(before_run, len(records)))
        states = []
        last_flush = before_run
        for end in range(before_run, len(records) + 1):
            if end > before_run and records[end - 1][0] == b"F":
                last_flush = end
            prefix = run_records[:end - before_run]
            states.append((end, "the first %d writes" % (end - before_run), prefix))
            for lost in range(last_flush, end):
                if records[lost][0] == b"W":
                    states.append((end, "the first %d writes but #%d" % (end - before_run,
                                                                         lost - before_run + 1),
                                   [i for i in prefix if i != lost]))
        cut = 0
        for end, what, wanted in states:
            left = replay(work, run_base, records, wanted)
            exited = end >= after_run
            if start is None:
                fine = left in (None, b"", whole) if not exited else left == whole
            else:
                fine = left in (start, whole) if not exited else left == whole
            if not fine and not exited and cut_at_a_page_edge(left, old, sections):
                finished = replay(work, run_base, records, wanted, program)
                if finished == whole:
                    cut += 1
                    continue
                left = "cut at a page edge, and then %s" % (
                    finished if isinstance(finished, str) else "not finished")
            if not fine:
                shown = left if isinstance(left, str) else (
                    "no file" if left is None else "%d bytes: %r" % (len(left), left[-120:]))
                failures.append("%s, %s%s: %s" % (name, what, " (after exit 0)" if exited else "",
                                                  shown))
        return failures, len(states), cut
    finally:
        subprocess.run(["umount", os.path.join(work, "mnt")], check=False, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "serve":
        serve(*sys.argv[2:])
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "--inside":
        fs, program, fixture = sys.argv[2:]
    elif len(sys.argv) == 4:
        fs, program, fixture = sys.argv[1:]
        if os.geteuid() != 0:
            skip("needs root for loop devices and mounts")
        for tool in ("losetup", "mount", "unshare", FILESYSTEMS[fs][1][0]):
            if shutil.which(tool) is None:
                skip(tool + " is not installed")
        if not os.path.exists("/dev/fuse") or not os.path.exists("/dev/loop-control"):
            skip("no /dev/fuse or no loop devices here")
        try:
            import fusepy  # noqa: F401
        except (ImportError, OSError) as error:
            skip("python3-fusepy cannot be loaded: %s" % error)
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "/usr/bin/python3",
                               os.path.abspath(__file__), "--inside", fs,
                               os.path.abspath(program), os.path.abspath(fixture)]).returncode
    else:
        say("usage: crash_states.py FILESYSTEM PROGRAM FIXTURE")
        return 1

    with open(fixture, "rb") as f:
        sections = f.read()
    failures, looked_at, runs = [], 0, 0
    began = time.monotonic()
    for name, start in STARTS:
        for attempt in range(1, ATTEMPTS + 1):
            found, states, cut = one_start(fs, program, sections, name, start)
            looked_at += states
            runs += 1
            if found or not cut:
                break
            say("%s: %s: %d states hold the sections cut at a page edge, each finished by the "
                "next run: something wrote the file back during the run's write; run %d of %d"
                % (fs, name, cut, attempt, ATTEMPTS))
        else:
            found = ["%s: the sections cut at a page edge in each of %d runs" % (name, ATTEMPTS)]
        failures += found
    for failure in failures:
        say("FAILED: %s: %s" % (fs, failure))
    if failures:
        return 1
    say("%s: %d crash states of %d runs, each the file as it was or whole (%.1f s)"
        % (fs, looked_at, runs, time.monotonic() - began))
    return 0


if __name__ == "__main__":
    sys.exit(main())
