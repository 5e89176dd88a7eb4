#!/usr/bin/python3
"""The role's module in-process, on scratch files: taking the shares off
(judged by testparm), the folders' modes, and the wait for dpkg to be idle.

Usage: module_test.py COLLECTIONS PREVIEW SHARES_CONF TOOL
(COLLECTIONS: the directory that holds ansible_collections, where the
collection is installed; TOOL: the program built to append to
etc/samba/smb.conf under the directory it runs in)
Exit status: 0 passed, 1 failed, 77 skipped (never under CI=true)."""

import contextlib
import ctypes
import fcntl
import json
import importlib
import os
import pathlib
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import types
import time
import unittest

COLLECTIONS, PREVIEW, SHARES, TOOL = sys.argv[1:5]
COLLECTION = "ansible_collections.papyrodesk.shares.plugins."
UNITS = ["accounts", "declare", "dpkg", "files", "folders", "look", "preview", "removal",
         "sections", "server", "settings"]


def skip(why):
    if os.environ.get("CI") == "true":
        sys.exit("module_test: " + why)
    print("module_test: skipped: " + why)
    sys.exit(77)


try:
    sys.path.insert(0, COLLECTIONS)
    # Where the units find the host's files: the tests point them at scratch ones.
    paths = importlib.import_module(COLLECTION + "module_utils.paths")
    # Every unit's functions by name, and the module's own arguments.
    role = types.SimpleNamespace()
    for unit in UNITS + ["modules.papyrodesk_shares"]:
        loaded = importlib.import_module(COLLECTION + ("" if "." in unit else "module_utils.") + unit)
        role.__dict__.update({name: value for name, value in vars(loaded).items()
                              if not name.startswith("_") and not isinstance(value, type(sys))})
    from ansible.module_utils.basic import AnsibleModule
except ImportError as error:
    skip("cannot load the module: %s" % error)
if shutil.which("testparm") is None:
    skip("testparm is not installed")

SECTIONS = pathlib.Path(SHARES).read_bytes()
# The accounts' settings never in this machine's /etc/samba, whatever a test points elsewhere.
ACCOUNT_SETTINGS_SCRATCH = tempfile.mkdtemp(prefix="module-test-settings.")
paths.ACCOUNT_SETTINGS = os.path.join(ACCOUNT_SETTINGS_SCRATCH, "papyrodesk-shares")


class Ended(Exception):
    """How the module ended: exit_json or fail_json, with what it said."""

    def __init__(self, failed, result):
        super().__init__(result.get("msg", ""))
        self.failed, self.result = failed, result


class Module(AnsibleModule):
    """AnsibleModule, with the parameters given here and its ends said by
    raising; its own methods (a mode set as it sets one) as they are."""

    def __init__(self, check_mode=False, **params):  # pylint: disable=super-init-not-called
        self.params = dict({"deb_source": "", "mode": "2770", "group": "root", "account_names": [],
                            "accounts_absent": []}, **params)
        self.check_mode, self.warnings = check_mode, []
        self._tmpdir = tempfile.gettempdir()

    def run_command(self, argv, binary_data=False, encoding="utf-8", data=None, environ_update=None,
                    pass_fds=()):
        done = subprocess.run(argv, capture_output=True, check=False, pass_fds=pass_fds,
                              env=dict(os.environ, **(environ_update or {})),
                              input=None if data is None else data.encode())
        out, err = done.stdout, done.stderr
        if encoding:
            out, err = out.decode(encoding, "replace"), err.decode(encoding, "replace")
        return done.returncode, out, err

    def warn(self, text):
        self.warnings.append(text)

    def exit_json(self, **result):
        raise Ended(False, result)

    def fail_json(self, **result):
        raise Ended(True, result)


def page_end_with_torn_copy(before, k):
    """`before`, a comment that pads it to a page's end less k bytes, then the
    first k bytes of a copy: as a run killed half way through leaves it."""
    pad = 4096 - (len(before) + k) % 4096
    pad += 4096 if pad < 2 else 0
    return before + b"#" + b"-" * (pad - 2) + b"\n" + SECTIONS[:k]


@contextlib.contextmanager
def conf_in_scratch(**more):
    """paths.CONF, and the others of paths named, in a scratch directory
    (each given as its path there), put back after."""
    work = tempfile.mkdtemp(prefix="module-test.")
    saved = {name: getattr(paths, name) for name in ["CONF", *more]}
    try:
        paths.CONF = os.path.join(work, "smb.conf")
        for name, leaf in more.items():
            setattr(paths, name, os.path.join(work, leaf))
        yield work
    finally:
        for name, value in saved.items():
            setattr(paths, name, value)
        shutil.rmtree(work)


@contextlib.contextmanager
def tool_in_scratch(before):
    """A scratch etc/samba/smb.conf of these bytes that the program built for
    the tests appends to (it runs in the directory above), with the role's
    lock beside it; all put back after."""
    work = tempfile.mkdtemp(prefix="module-test.")
    saved = paths.CONF, paths.LOCK, paths.TOOL, os.getcwd()
    try:
        os.makedirs(os.path.join(work, "etc", "samba"))
        paths.CONF = os.path.join(work, "etc", "samba", "smb.conf")
        paths.LOCK, paths.TOOL = os.path.join(work, "role.lock"), TOOL
        pathlib.Path(paths.CONF).write_bytes(before)
        os.chdir(work)
        yield work
    finally:
        paths.CONF, paths.LOCK, paths.TOOL, cwd = saved
        os.chdir(cwd)
        shutil.rmtree(work)


STOCK = b"[global]\n   workgroup = WORKGROUP\n   map to guest = bad user\n"
OWN = b"[own]\n   path = /srv/own\n   comment = kept\n"


def in_child_with_own_mounts(work):
    """Runs `work` in a child with a mount namespace of its own: its exit
    status, 77 where no namespace can be made."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            if ctypes.CDLL(None, use_errno=True).unshare(0x00020000) != 0:
                code = 77
            else:
                subprocess.run(["mount", "--make-rprivate", "/"], check=True)
                code = work()
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


class Removal(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="module-test.")
        self.outside = tempfile.mkdtemp(prefix="module-test.")
        self.conf = os.path.join(self.dir, "smb.conf")
        paths.CONF = self.conf
        self.sections = role.Sections(SECTIONS.decode())
        self.preview = role.Preview(Module())
        self.preview.program = PREVIEW

    def tearDown(self):
        shutil.rmtree(self.dir)
        shutil.rmtree(self.outside)

    def remove(self, before, check_mode=False):
        if before is not None:
            with open(self.conf, "wb") as conf:
                conf.write(before)
        module = Module(check_mode=check_mode)
        with self.assertRaises(Ended) as ended:
            role.absent(module, self.sections, self.preview, {"accounts": [], "taken_away": []})
        return ended.exception, module.warnings

    def after(self):
        return pathlib.Path(self.conf).read_bytes()

    def test_takes_off_the_copies_and_nothing_else(self):
        torn = page_end_with_torn_copy(STOCK + SECTIONS + OWN, 96)
        cases = [
            ("one copy", STOCK + SECTIONS, STOCK),
            ("two copies, and the administrator's own share between them",
             STOCK + SECTIONS + OWN + SECTIONS, STOCK + OWN),
            ("the line feeds a run put first stay", STOCK + b"   comment = a \\\n\n\n" + SECTIONS,
             STOCK + b"   comment = a \\\n\n\n"),
            ("a copy, an own share and an unfinished copy at a page's end", torn,
             STOCK + OWN + torn[len(STOCK + SECTIONS + OWN):-96]),
            ("the file is only the copy", SECTIONS, b""),
        ]
        for name, before, want in cases:
            with self.subTest(name):
                ended, warnings = self.remove(before)
                self.assertFalse(ended.failed, ended.result)
                self.assertTrue(ended.result["changed"])
                self.assertEqual(self.after(), want)
                self.assertEqual(warnings, [])
                # The second removal has nothing to do.
                ended, _ = self.remove(None)
                self.assertFalse(ended.result["changed"])

    def test_takes_off_each_section_that_is_the_tools_wherever_it_starts_a_line(self):
        entrada, saida = SECTIONS.split(b"[Saida]")[0], b"[Saida]" + SECTIONS.split(b"[Saida]")[1]
        commented = STOCK + b"# " + SECTIONS
        cases = [
            # The first line commented out: [Entrada]'s lines then belong to
            # [global]; the three sections after it are served, and go.
            ("a copy whose first line is a comment", commented,
             STOCK + b"# " + entrada),
            ("the first section of a copy alone", STOCK + SECTIONS[:len(entrada)], STOCK),
            ("a comment between two sections of a copy", STOCK + entrada + b"# mine\n" + saida,
             STOCK + b"# mine\n"),
        ]
        for name, before, want in cases:
            with self.subTest(name):
                ended, _ = self.remove(before)
                self.assertFalse(ended.failed, ended.result)
                self.assertTrue(ended.result["changed"])
                self.assertEqual(self.after(), want)

    def test_fails_while_a_share_of_the_four_is_still_served(self):
        edited = SECTIONS.replace(b"/var/papyrodesk/Saida", b"/srv/saida")
        own_erro = STOCK + SECTIONS + b"[erro]\n   path = /srv/erro\n"
        included = os.path.join(self.dir, "shares.conf")
        with open(included, "wb") as conf:
            conf.write(SECTIONS)
        cases = [
            ("one value edited", STOCK + edited,
             STOCK + b"[Saida]" + edited.split(b"[Saida]")[1].split(b"[Originais")[0],
             ["[Saida] in", "not the tool's section byte for byte"]),
            ("a share of the same name, the administrator's own", own_erro,
             STOCK + b"[erro]\n   path = /srv/erro\n", ["[Erro] in", "administrator's own"]),
            ("the shares in an included file", STOCK + b"include = " + included.encode() + b"\n",
             None, ["[Entrada] is not in", "include ="]),
        ]
        for name, before, want, said in cases:
            with self.subTest(name):
                ended, _ = self.remove(before)
                self.assertTrue(ended.failed)
                self.assertEqual(ended.result["changed"], want is not None)
                self.assertEqual(self.after(), before if want is None else want)
                for words in said:
                    self.assertIn(words, ended.result["msg"])

    def test_the_rest_of_a_copy_another_writer_wrote_over_comes_off_where_it_starts_a_line(self):
        # A writer that takes no lock (cp, a shell's >) cut the file and wrote
        # its own over the first bytes of a run's copy; the rest joins the
        # writer's last section, [global], which then lets guests in to every
        # share. The rest starts inside [Entrada]'s "read only" line, then at
        # the start of [Saida]'s "read only" line.
        inside_line = len(SECTIONS) - SECTIONS.index(b"ad only = no\n   guest ok = yes\n[Saida]")
        at_line = len(SECTIONS) - SECTIONS.index(b"   read only = no\n   guest ok = yes\n[Originais")
        guests = lambda data, joined: role.dump_of_bytes(Module(), data)[0][joined].get("guest ok", "No")
        cases = [
            ("inside a line", STOCK, SECTIONS[-inside_line:], STOCK, "global"),
            ("at a line's start", STOCK, SECTIONS[-at_line:], STOCK, "global"),
            ("after a whole copy and the administrator's own share",
             STOCK + SECTIONS + OWN, SECTIONS[-inside_line:], STOCK + OWN, "own"),
        ]
        for name, writers, rest, want, joined in cases:
            with self.subTest(name):
                self.assertEqual(guests(writers + rest, joined), "Yes")
                ended, warnings = self.remove(writers + rest)
                self.assertFalse(ended.failed, ended.result)
                self.assertEqual(self.after(), want)
                self.assertEqual(guests(self.after(), joined), "No")
                self.assertEqual(len(warnings), 1, warnings)
                self.assertIn("took off the last %d bytes of a copy of the sections at offset %d"
                              % (len(rest), len(writers)), warnings[0])

    def test_the_rest_of_a_copy_that_continues_a_line_of_anothers_is_named_and_left(self):
        rest = SECTIONS[SECTIONS.index(b"ad only = no\n   guest ok = yes\n[Saida]"):]
        writers = STOCK.rstrip(b"\n")  # a file whose last line has no line feed
        ended, _ = self.remove(writers + rest)
        self.assertTrue(ended.failed)
        self.assertIn("the last %d bytes of a copy of the sections, at offset %d"
                      % (len(rest), len(writers)), ended.result["msg"])
        self.assertEqual(self.after(), writers + rest)

    def test_judges_an_end_that_a_run_would_refuse(self):
        # The copy, then the administrator's own share whose last line ends in
        # 5000 backslashes: the preview refuses to plan an append to that
        # end, but the removal can judge it.
        own = b"[own]\n   path = /srv/own\n   comment = a" + b"\\" * 5000
        ended, _ = self.remove(STOCK + SECTIONS + own)
        self.assertFalse(ended.failed, ended.result)
        self.assertEqual(self.after(), STOCK + own)

    def test_a_file_the_server_cannot_load_is_not_called_free_of_the_shares(self):
        broken = STOCK + b"[own]\n   guest ok = maybe\n"
        ended, _ = self.remove(broken)
        self.assertTrue(ended.failed)
        self.assertIn("cannot tell whether the shares are still served", ended.result["msg"])
        self.assertEqual(self.after(), broken)

    def test_a_file_replaced_before_it_is_written_in_place_is_left(self):
        with open(self.conf, "wb") as conf:
            conf.write(STOCK + SECTIONS)
        other = os.path.join(self.outside, "other")
        open(other, "wb").close()
        with self.assertRaises(Ended) as ended:
            role.rewrite_in_place(Module(), self.conf, STOCK, os.stat(other), lambda path: {})
        self.assertIn("was replaced as it was read: run again", ended.exception.result["msg"])
        self.assertEqual(self.after(), STOCK + SECTIONS)

    def test_says_first_that_it_needs_testparm(self):
        with open(self.conf, "wb") as conf:
            conf.write(STOCK + SECTIONS)
        real = shutil.which
        shutil.which = lambda name: None if name == "testparm" else real(name)
        try:
            ended, _ = self.remove(None)
        finally:
            shutil.which = real
        self.assertTrue(ended.failed)
        self.assertIn("needs testparm, from samba-common-bin", ended.result["msg"])
        self.assertEqual(self.after(), STOCK + SECTIONS)

    def test_refuses_a_removal_that_changes_other_sections(self):
        # An administrator's own line, carried on into the copy: without the
        # copy it would carry on into [own], which would read differently.
        carried_on = STOCK + b"   comment = a \\\n" + SECTIONS + OWN
        # The same with an unfinished copy at the end, which the server
        # cannot load: the sections before it are read without it.
        befores = [carried_on, page_end_with_torn_copy(carried_on, 96)]
        for before, check_mode in [(b, c) for b in befores for c in (True, False)]:
            with self.subTest(unfinished=before != carried_on, check_mode=check_mode):
                ended, _ = self.remove(before, check_mode)
                self.assertTrue(ended.failed)
                self.assertIn("other sections of %s would read differently: it is unchanged" % self.conf,
                              ended.result["msg"])
                self.assertEqual(self.after(), before)
                self.assertEqual(sorted(os.listdir(self.dir)), ["smb.conf"])

    def test_refuses_a_removal_that_leaves_a_file_the_server_cannot_load(self):
        before = STOCK + SECTIONS + b"["
        ended, _ = self.remove(before)
        self.assertTrue(ended.failed)
        self.assertIn("without the shares, %s would not load: " % self.conf, ended.result["msg"])
        self.assertEqual(self.after(), before)
        self.assertEqual(sorted(os.listdir(self.dir)), ["smb.conf"])

    def test_refuses_a_file_replaced_while_it_waited_for_the_lock(self):
        # A run of the tool holds the lock, and another program renames a
        # new file over the path meanwhile: the removal must not write the
        # old file's bytes without the copy over the new one.
        with open(self.conf, "wb") as conf:
            conf.write(STOCK + SECTIONS)
        holder = subprocess.Popen([sys.executable, "-c",
                                   "import fcntl, sys; f = open(sys.argv[1]); fcntl.flock(f, fcntl.LOCK_EX); "
                                   "print(flush=True); sys.stdin.readline()", self.conf],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        holder.stdout.readline()
        outcome = {}

        def remove():
            try:
                role.absent(Module(), self.sections, self.preview, {"accounts": [], "taken_away": []})
            except Ended as ended:
                outcome["ended"] = ended
        remover = threading.Thread(target=remove)
        remover.start()
        time.sleep(0.5)
        replacement = os.path.join(self.dir, "new")
        with open(replacement, "wb") as conf:
            conf.write(OWN + SECTIONS)
        os.rename(replacement, self.conf)
        holder.stdin.close()
        holder.wait()
        holder.stdout.close()
        remover.join(30)
        self.assertTrue(outcome["ended"].failed)
        self.assertIn("was replaced as it was read: run again", outcome["ended"].result["msg"])
        self.assertEqual(self.after(), OWN + SECTIONS)

    def in_own_mounts(self, mount, check_mode):
        """The removal, in a child with a mount namespace of its own that `mount`
        sets up; what it ended with, and the file after it."""
        result = os.path.join(self.outside, "result.json")

        def removal():
            mount()
            ended, _ = self.remove(None, check_mode)
            with open(result, "w", encoding="utf-8") as out:
                json.dump({"failed": ended.failed, "msg": ended.result.get("msg", ""),
                           "after": self.after().decode()}, out)
            return 0
        code = in_child_with_own_mounts(removal)
        if code == 77:
            skip("cannot make a mount namespace")
        self.assertEqual(code, 0)
        with open(result, encoding="utf-8") as got:
            return json.load(got)

    def test_a_file_that_cannot_be_renamed_over_is_rewritten_in_place(self):
        # As containers mount it: a single file bound at the path; and with
        # its directory read-only, the file a writable bind.
        bound = os.path.join(self.outside, "smb.conf")

        def file_bound():
            subprocess.run(["mount", "--bind", bound, self.conf], check=True)

        def directory_read_only():
            subprocess.run(["mount", "--bind", self.dir, self.dir], check=True)
            subprocess.run(["mount", "-o", "remount,bind,ro", self.dir], check=True)
            file_bound()

        for name, mount in [("a file bound at the path", file_bound),
                            ("its directory read-only", directory_read_only)]:
            for check_mode in (True, False):
                with self.subTest(name, check_mode=check_mode):
                    with open(bound, "wb") as conf:
                        conf.write(STOCK + SECTIONS + OWN)
                    open(self.conf, "wb").close()
                    ended = self.in_own_mounts(mount, check_mode)
                    self.assertFalse(ended["failed"], ended["msg"])
                    want = STOCK + SECTIONS + OWN if check_mode else STOCK + OWN
                    self.assertEqual(pathlib.Path(bound).read_bytes(), want)
                    self.assertEqual(ended["after"].encode(), want)
                    # The new file that could not be renamed over it is gone.
                    self.assertEqual(sorted(os.listdir(self.dir)), ["smb.conf"])
                    os.unlink(self.conf)

    def test_a_file_that_cannot_be_written_at_all_is_refused_in_one_line(self):
        bound = os.path.join(self.outside, "smb.conf")

        def read_only_file():
            subprocess.run(["mount", "--bind", bound, self.conf], check=True)
            subprocess.run(["mount", "-o", "remount,bind,ro", self.conf], check=True)

        for check_mode in (True, False):
            with self.subTest(check_mode=check_mode):
                with open(bound, "wb") as conf:
                    conf.write(STOCK + SECTIONS)
                open(self.conf, "wb").close()
                ended = self.in_own_mounts(read_only_file, check_mode)
                self.assertTrue(ended["failed"])
                self.assertIn("cannot be written in place either", ended["msg"])
                self.assertEqual(pathlib.Path(bound).read_bytes(), STOCK + SECTIONS)
                os.unlink(self.conf)

    def test_a_rewrite_in_place_is_checked_first_and_synced(self):
        bound = os.path.join(self.outside, "smb.conf")
        synced = os.path.join(self.outside, "synced")
        real_fsync = os.fsync

        def fsync(fd):
            with open(synced, "a", encoding="utf-8") as out:
                out.write(os.readlink("/proc/self/fd/%d" % fd) + "\n")
            real_fsync(fd)

        def directory_read_only():
            # No new file can be made beside it: the file is written in place.
            subprocess.run(["mount", "--bind", self.dir, self.dir], check=True)
            subprocess.run(["mount", "-o", "remount,bind,ro", self.dir], check=True)
            subprocess.run(["mount", "--bind", bound, self.conf], check=True)
        carried_on = STOCK + b"   comment = a \\\n" + SECTIONS + OWN
        os.fsync = fsync
        try:
            for before, refused in [(carried_on, True), (STOCK + SECTIONS + OWN, False)]:
                with self.subTest(refused=refused):
                    pathlib.Path(bound).write_bytes(before)
                    open(self.conf, "wb").close()
                    ended = self.in_own_mounts(directory_read_only, False)
                    self.assertEqual(ended["failed"], refused, ended["msg"])
                    self.assertEqual(pathlib.Path(bound).read_bytes(), before if refused else STOCK + OWN)
                    os.unlink(self.conf)
        finally:
            os.fsync = real_fsync
        # The file at the path, written in place, is synced.
        self.assertIn(self.conf, pathlib.Path(synced).read_text().split())

    def test_a_running_server_is_told_once_the_shares_are_off(self):
        for before, told in [(STOCK + SECTIONS, True), (STOCK, False)]:
            with self.subTest(told=told):
                pathlib.Path(self.conf).write_bytes(before)
                host = Host({"smbcontrol": ""})
                with self.assertRaises(Ended) as ended:
                    role.absent(host, self.sections, self.preview, {"accounts": [], "taken_away": []})
                self.assertFalse(ended.exception.failed, ended.exception.result)
                self.assertEqual("smbcontrol smbd reload-config" in host.ran, told, host.ran)
                self.assertEqual(ended.exception.result.get("reloaded", False), told)

    def test_the_new_file_is_on_disk_before_it_takes_the_old_ones_place(self):
        calls = []
        real_fsync, real_rename = os.fsync, os.rename

        def fsync(fd):
            calls.append("fsync " + ("directory" if stat.S_ISDIR(os.fstat(fd).st_mode) else "file"))
            real_fsync(fd)

        def rename(a, b):
            calls.append("rename")
            real_rename(a, b)
        os.fsync, os.rename = fsync, rename
        try:
            ended, _ = self.remove(STOCK + SECTIONS)
        finally:
            os.fsync, os.rename = real_fsync, real_rename
        self.assertFalse(ended.failed, ended.result)
        self.assertEqual(calls, ["fsync file", "rename", "fsync directory"])

    def test_check_mode_shows_the_change_and_makes_none(self):
        before = STOCK + SECTIONS + OWN
        ended, _ = self.remove(before, check_mode=True)
        self.assertTrue(ended.result["changed"])
        self.assertEqual(self.after(), before)
        shown = ended.result["diff"]["after"]
        self.remove(None)
        self.assertEqual(shown.encode(), self.after())

    def test_keeps_owner_mode_and_the_file_through_a_link(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give the file to another owner")
        target = os.path.join(self.dir, "real.conf")
        with open(target, "wb") as conf:
            conf.write(STOCK + SECTIONS)
        os.chown(target, 65534, 65534)
        os.chmod(target, 0o640)
        os.symlink("real.conf", self.conf)
        ended, _ = self.remove(None)
        self.assertTrue(ended.result["changed"])
        self.assertTrue(os.path.islink(self.conf))
        held = os.stat(target)
        self.assertEqual((held.st_uid, held.st_gid, stat.S_IMODE(held.st_mode)), (65534, 65534, 0o640))
        self.assertEqual(pathlib.Path(target).read_bytes(), STOCK)


class FolderMode(unittest.TestCase):
    def test_modes_as_the_file_module_takes_them(self):
        folder = tempfile.mkdtemp(prefix="module-test.")
        try:
            os.chmod(folder, 0o700)
            for mode, want in [("2770", 0o2770), ("0770", 0o770), ("02770", 0o2770),
                               ("u=rwx,g=rwxs,o=", 0o2770), ("g+rx", 0o750)]:
                with self.subTest(mode):
                    self.assertEqual(role.folder_mode(Module(mode=mode), folder), want)
            # A relative mode works from the folder's own bits, in check mode too.
            os.chmod(folder, 0o2775)
            for check_mode in (False, True):
                with self.subTest("o-rwx", check_mode=check_mode):
                    self.assertEqual(role.folder_mode(Module(mode="o-rwx", check_mode=check_mode), folder), 0o2770)
            os.chmod(folder, 0o700)
            for mode in ["rwx", "17777", "u=rwq"]:
                with self.subTest(mode), self.assertRaises(Ended) as ended:
                    role.folder_mode(Module(mode=mode), folder)
                self.assertTrue(ended.exception.failed)
            # The guests own the folders: without read, write and search for
            # them, or with setuid or sticky, a mode cannot be what was meant
            # (1402 and 5322 are the integers 770 and 2770 read as octal).
            for mode in ["1402", "5322", "7777", "0570", "4770", "1770", "u=rw,g=rwxs,o=", "+t"]:
                with self.subTest(mode), self.assertRaises(Ended) as ended:
                    role.folder_mode(Module(mode=mode), folder)
                self.assertTrue(ended.exception.failed)
                self.assertIn("without read, write and search", ended.exception.result["msg"])
        finally:
            os.rmdir(folder)


class Arguments(unittest.TestCase):
    def test_the_look_and_the_shares_need_the_sections(self):
        # Ansible's own check of the arguments, as the module gives it them;
        # nothing of the module runs.
        from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
        validator = ArgumentSpecValidator(role.ARGUMENT_SPEC, required_if=role.REQUIRED_IF)
        for arguments, missing in [({"stage": "look"}, True), ({"stage": "shares"}, True),
                                   ({"stage": "look", "sections": "x"}, False),
                                   ({"stage": "finish"}, False), ({"stage": "available"}, False)]:
            with self.subTest(arguments):
                errors = " ".join(str(error) for error in validator.validate(arguments).errors)
                self.assertEqual(bool(errors) and "sections" in errors, missing, errors)


class Folders(unittest.TestCase):
    def test_a_work_root_that_links_to_a_folder_is_followed(self):
        work = tempfile.mkdtemp(prefix="module-test.")
        try:
            os.mkdir(os.path.join(work, "srv"))
            open(os.path.join(work, "file"), "w").close()
            os.symlink("srv", os.path.join(work, "root"))
            os.symlink("file", os.path.join(work, "root-to-file"))
            os.symlink("none", os.path.join(work, "root-to-nothing"))
            os.symlink("srv", os.path.join(work, "srv", "folder-link"))
            for path, root, why in [
                    ("root", True, None),
                    ("root-to-file", True, "is there and is not a folder"),
                    ("root-to-nothing", True, "is a link to nothing"),
                    ("missing", True, None),
                    ("srv/folder-link", False, "is there and is not a folder"),
                    ("srv", False, None)]:
                with self.subTest(path):
                    said = role.not_a_folder(os.path.join(work, path), root)
                    if why is None:
                        self.assertIsNone(said)
                    else:
                        self.assertIn(why, said)
        finally:
            shutil.rmtree(work)

    def test_the_look_refuses_a_folder_that_is_not_one_before_anything_is_installed(self):
        work = tempfile.mkdtemp(prefix="module-test.")
        try:
            open(os.path.join(work, "root"), "w").close()
            sections = role.Sections(SECTIONS.decode().replace("/var/papyrodesk", work + "/root"))
            with self.assertRaises(Ended) as ended:
                role.look(Host({"dpkg-query": "", "dpkg --audit": ""}, packages=[], make_folders=True,
                               state="present", policy="", deb_version="", allow_downgrade=False,
                               package="", upgrade=False, account_names=[]), sections)
            self.assertIn(work + "/root is there and is not a folder", ended.exception.result["msg"])
        finally:
            shutil.rmtree(work)

    def test_the_look_refuses_a_play_that_is_not_root(self):
        real = os.geteuid
        os.geteuid = lambda: 1000
        try:
            with self.assertRaises(Ended) as ended:
                role.look(Module(packages=[], make_folders=False, state="present"),
                          role.Sections(SECTIONS.decode()))
        finally:
            os.geteuid = real
        self.assertTrue(ended.exception.failed)
        self.assertIn("become: true", ended.exception.result["msg"])


class Host(Module):
    """A host whose commands named in the fixtures answer as they say, each
    answer an output or (status, output); every other command runs for real."""

    def __init__(self, answers, **params):
        super().__init__(**params)
        self.answers, self.ran = answers, []

    def run_command(self, argv, binary_data=False, encoding="utf-8", data=None, environ_update=None,
                    pass_fds=()):
        line = " ".join(argv)
        self.ran.append(line)
        for command, answer in self.answers.items():
            if line == command or line.startswith(command + " "):
                rc, out = answer if isinstance(answer, tuple) else (0, answer)
                return rc, out, "" if rc == 0 else "refused by the fixture"
        return super().run_command(argv, binary_data, encoding, data, environ_update, pass_fds)


def looked_at(answers, **params):
    """What the look says of a host: its result, or how it ended."""
    params = dict({"packages": ["samba-common", "samba-common-bin"], "policy": "#!/bin/sh\nexit 101\n",
                   "state": "present", "make_folders": False, "deb_version": "",
                   "allow_downgrade": False, "package": "", "upgrade": False, "account_names": []},
                  **params)
    try:
        # dpkg as a host's that nothing interrupted, never this machine's.
        return role.look(Host(dict({"dpkg --audit": ""}, **answers), **params),
                         role.Sections(SECTIONS.decode()))
    except Ended as ended:
        return ended


HASH = "8846F7EAEE8FB117AD06BDD830B7586C"


class Decisions(unittest.TestCase):
    """The module's decisions, each as a host would meet it."""

    def test_what_is_installed_and_what_the_deb_replaces(self):
        query = ("samba-common installed 2:4.17.12\nsamba-common-bin config-files 2:4.17.12\n"
                 "papyrodesk-shares installed 1.2.0\n")
        found = looked_at({"dpkg-query": query})
        # Left with only its configuration files, a package is not there.
        self.assertEqual(found["missing"], ["samba-common-bin"])
        older = looked_at({"dpkg-query": query}, deb_version="1.0.0")
        self.assertIsInstance(older, Ended)
        self.assertIn("newer than the .deb's 1.0.0", older.result["msg"])
        self.assertTrue(looked_at({"dpkg-query": query}, deb_version="1.0.0",
                                  allow_downgrade=True)["deb_to_install"])
        newer = looked_at({"dpkg-query": query}, deb_version="1.3.0")
        self.assertTrue(newer["deb_to_install"])
        self.assertEqual(newer["needed_first"], ["samba-common-bin", "papyrodesk-shares"])
        self.assertFalse(looked_at({"dpkg-query": query}, deb_version="1.2.0")["deb_to_install"])

    def test_a_package_by_name_the_lists_lack_is_refused(self):
        for policy, candidate in [("papyrodesk-shares:\n  Installed: (none)\n  Candidate: (none)\n", None),
                                  ("papyrodesk-shares:\n  Installed: (none)\n  Candidate: 1.2.0\n", "1.2.0")]:
            with self.subTest(candidate=candidate), self.assertRaises(Ended) as ended:
                role.available(Host({"apt-cache": policy}, package="papyrodesk-shares"))
            self.assertEqual(ended.exception.failed, candidate is None)
            self.assertEqual(ended.exception.result.get("candidate"), candidate)
        # A check run refreshes no lists: it warns where a real run, which
        # refreshes them first, may find the package.
        host = Host({"apt-cache": "papyrodesk-shares:\n  Candidate: (none)\n"}, check_mode=True,
                    package="papyrodesk-shares")
        with self.assertRaises(Ended) as ended:
            role.available(host)
        self.assertFalse(ended.exception.failed)
        self.assertEqual(host.warnings, ["the package lists have no papyrodesk-shares; a real run refreshes them first"])

    def test_the_end_of_an_install_takes_away_only_what_is_the_roles(self):
        work = tempfile.mkdtemp(prefix="module-test.")
        saved = paths.POLICY, paths.CACHE, paths.DPKG_LOCKS
        try:
            paths.POLICY, paths.CACHE = os.path.join(work, "policy-rc.d"), os.path.join(work, "cache")
            paths.DPKG_LOCKS = [os.path.join(work, "lock")]
            os.mkdir(paths.CACHE)
            for name in ["papyrodesk-shares_1.2.0_amd64.deb", "papyrodesk-shares_1.0.0_amd64.deb",
                         "foo.deb", "notes.txt"]:
                open(os.path.join(paths.CACHE, name), "w").close()
            ours = "#!/bin/sh\nexit 101\n"
            for policy, stays in [("#!/bin/sh\n# the administrator's own\nexit 101\n", True),
                                  (ours, False)]:
                with self.subTest(stays=stays):
                    pathlib.Path(paths.POLICY).write_text(policy)
                    taken = role.tidy(Host({"dpkg-query": "1.2.0"}, policy=ours))
                    self.assertEqual(os.path.exists(paths.POLICY), stays)
                    self.assertEqual(paths.POLICY in taken, not stays)
                    self.assertEqual(sorted(os.listdir(paths.CACHE)),
                                     ["notes.txt", "papyrodesk-shares_1.2.0_amd64.deb"])
        finally:
            paths.POLICY, paths.CACHE, paths.DPKG_LOCKS = saved
            shutil.rmtree(work)

    def test_what_is_missing_and_the_deb_are_installed_by_one_apt_get(self):
        work = tempfile.mkdtemp(prefix="module-test.")
        saved = paths.APT_STAMPS, paths.CACHE
        apt = "apt-get --yes --no-install-recommends -o DPkg::Lock::Timeout=300 " \
            "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold install"
        try:
            lists = os.path.join(work, "lists")
            os.mkdir(lists)
            paths.APT_STAMPS = [os.path.join(work, "update-success-stamp"), lists]
            paths.CACHE = os.path.join(work, "cache")
            source = os.path.join(work, "papyrodesk-shares_1.2.0_amd64.deb")
            pathlib.Path(source).write_bytes(b"!<arch>\n" * 1000)
            kept = os.path.join(paths.CACHE, "papyrodesk-shares_1.2.0_amd64.deb")
            two = ["samba-common", "samba"]
            # missing, the .deb, check mode, downgrade allowed, the lists' age in s,
            # what apt-get answers: what ran
            for missing, deb, check_mode, downgrade, age, answer, ran in [
                    (two, source, False, False, 60, 0, [apt + " samba-common samba " + kept]),
                    (two, source, False, False, 7200, 0, ["apt-get update", apt + " samba-common samba " + kept]),
                    ([], source, False, True, 7200, 0, [apt + " --allow-downgrades " + kept]),
                    (two, "", True, False, 7200, 0, [apt + " --simulate samba-common samba"]),
                    (two, source, True, False, 60, 0, [apt + " --simulate samba-common samba " + source]),
                    (two, source, False, False, 60, 100, [apt + " samba-common samba " + kept]),
                    (two, source, True, False, 60, 100, [apt + " --simulate samba-common samba " + source]),
                    ([], "", False, False, 7200, 0, [])]:
                with self.subTest(missing=missing, deb=bool(deb), check_mode=check_mode, answer=answer):
                    shutil.rmtree(paths.CACHE, ignore_errors=True)
                    os.utime(lists, (time.time() - age, time.time() - age))

                    class Apt(Host):
                        def run_command(self, argv, binary_data=False, encoding="utf-8", data=None,
                                        environ_update=None):
                            self.ran.append(" ".join(argv))
                            self.environ = environ_update
                            # apt-get finds the whole .deb there when it runs.
                            if not check_mode and deb and argv[-1] == kept:
                                self.found = pathlib.Path(kept).read_bytes()
                            return (answer if argv[1:2] != ["update"] else 0), "", \
                                "Reading package lists...\nE: Unable to locate\nE: held by process 9\n" \
                                if answer else ""

                    host = Apt({}, check_mode=check_mode, packages=missing, deb_source=deb,
                               allow_downgrade=downgrade)
                    try:
                        self.assertEqual(role.install(host), (missing, os.path.basename(deb)))
                        self.assertFalse(answer)
                    except Ended as ended:
                        self.assertTrue(answer)
                        # One line, and a real run says that it changed the host.
                        self.assertEqual(ended.result["msg"], "apt-get cannot install samba-common, samba, "
                                         "papyrodesk-shares_1.2.0_amd64.deb: E: Unable to locate; "
                                         "E: held by process 9")
                        self.assertEqual(ended.result.get("changed", False), not check_mode)
                    self.assertEqual(host.ran, ran)
                    if ran:
                        self.assertEqual(host.environ["DEBIAN_FRONTEND"], "noninteractive")
                    if check_mode or not deb:
                        self.assertFalse(os.path.exists(paths.CACHE))
                    else:
                        self.assertEqual(host.found, pathlib.Path(source).read_bytes())
                        self.assertEqual(os.listdir(paths.CACHE), [os.path.basename(kept)])
                        self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o644)
            # A .deb that cannot be read whole leaves nothing in the cache.
            with self.assertRaises(Ended) as ended:
                role.install(Host({}, packages=[], deb_source=work, allow_downgrade=False))
            self.assertIn("cannot keep the package in " + paths.CACHE, ended.exception.result["msg"])
            self.assertEqual(os.listdir(paths.CACHE), [])
        finally:
            paths.APT_STAMPS, paths.CACHE = saved
            shutil.rmtree(work)

    def test_without_testparm_the_shares_are_refused_run_after_run_with_nothing_appended(self):
        # The module used alone on a host without samba-common-bin: it cannot
        # tell whether the shares are there, so it appends nothing.
        with tool_in_scratch(STOCK + SECTIONS), tempfile.TemporaryDirectory() as empty:
            saved = os.environ["PATH"]
            os.environ["PATH"] = empty
            try:
                for _ in range(2):
                    with self.assertRaises(Ended) as ended:
                        role.present(Host({}, make_folders=False), role.Sections(SECTIONS.decode()),
                                     role.Preview(Module()), {"accounts": [], "taken_away": []})
                    self.assertTrue(ended.exception.failed)
                    self.assertIn("install samba-common-bin", ended.exception.result["msg"])
                    self.assertEqual(pathlib.Path(paths.CONF).read_bytes(), STOCK + SECTIONS)
            finally:
                os.environ["PATH"] = saved

    def test_a_name_that_is_anothers_to_the_server_is_refused_before_anything_changes(self):
        # Samba compares user names without regard to case: a user or an entry
        # of its password database that the role did not make is someone's,
        # whatever its case, and so is the server's guest account. The look
        # refuses it before anything is installed, and so does the call that
        # makes accounts, before it makes any.
        entries = "carol:1005:\n"
        for name, guest, said in [
                ("root", "", "the host has a user root already that this role did not make"),
                ("Root", "", "the host has a user root already that this role did not make"),
                ("Carol", "", "the server's password database has an entry carol already that this "
                 "role did not make"),
                ("Front-Desk", "front-desk", "Front-Desk is the server's guest account"),
                ("clerk-new", "", None)]:
            with self.subTest(name):
                host = Host({"pdbedit -L": entries, "pdbedit -i": "", "useradd": ""},
                            check_mode=True, accounts=[{"name": name, "password": HASH}])
                try:
                    steps = role.accounts_present(host, guest)
                    self.assertIsNone(said, "%s was taken" % name)
                    self.assertEqual(steps.changed, [name])
                except Ended as ended:
                    self.assertEqual(ended.result["msg"], "papyrodesk_shares_accounts: %s; give the "
                                     "client account another name" % said)
                self.assertEqual([line for line in host.ran if "useradd" in line], [])
                with conf_in_scratch():
                    pathlib.Path(paths.CONF).write_text("[global]\n   guest account = %s\n" % (guest or "nobody"))
                    looked = looked_at({"dpkg-query": "samba installed 2:4.17\n", "pdbedit -L": entries,
                                        "pdbedit -P": "value is: 7"}, account_names=[name])
                if said:
                    self.assertIsInstance(looked, Ended)
                    self.assertIn(said, looked.result["msg"])
                else:
                    self.assertEqual(looked["min_password_length"], 7)

    def test_the_look_refuses_a_server_sent_elsewhere_before_anything_is_installed(self):
        # With the tool or samba still to install, or accounts to make.
        for global_, why in [("config backend = registry", "config backend = registry in [global]"),
                             ("config file = /etc/samba/other.conf", "config file = /etc/samba/other.conf")]:
            for what, answers, names in [("the tool to install", "samba installed 2:4.17\n", []),
                                         ("an account", "samba installed 2:4.17\nsamba-common installed 2:4.17\n"
                                          "samba-common-bin installed 2:4.17\npapyrodesk-shares installed 1.0\n",
                                          ["clerk-new"])]:
                with self.subTest(global_, what=what), conf_in_scratch():
                    pathlib.Path(paths.CONF).write_text("[global]\n   %s\n" % global_)
                    looked = looked_at({"dpkg-query": answers, "pdbedit": ""}, account_names=names,
                                       deb_version="1.0" if not names else "")
                    self.assertIsInstance(looked, Ended)
                    self.assertIn(why, looked.result["msg"])

    def test_accounts_without_the_server_are_refused_by_the_look_and_counted_in_check_mode(self):
        # samba neither installed nor to be installed: the look refuses the
        # accounts, in check mode as in a real run; with samba to come, a
        # check run counts the account the real run makes.
        for packages in (["samba-common"], ["samba-common", "samba"]):
            with self.subTest(packages=packages):
                looked = looked_at({"dpkg-query": ""}, packages=packages, account_names=["clerk"])
                if "samba" in packages:
                    self.assertNotIsInstance(looked, Ended)
                else:
                    self.assertIsInstance(looked, Ended)
                    self.assertIn("samba is not installed", looked.result["msg"])
        makers = {"useradd": "", "usermod": "", "pdbedit": ""}
        accounts = [{"name": "clerk-no-server", "password": HASH}]
        with tempfile.TemporaryDirectory() as empty:
            saved = os.environ["PATH"]
            os.environ["PATH"] = empty
            try:
                with self.assertRaises(Ended) as ended:
                    role.accounts_present(Host(makers, accounts=accounts))
                counted = role.accounts_present(Host(makers, check_mode=True, accounts=accounts))
            finally:
                os.environ["PATH"] = saved
        self.assertIn("samba is not installed", ended.exception.result["msg"])
        self.assertEqual(counted.changed, ["clerk-no-server"])
        # What --diff shows: the hash only as whether it is the one listed.
        self.assertEqual(counted.diff()["before"], "clerk-no-server: no user\n")
        self.assertEqual(counted.diff()["after"], "clerk-no-server: user, in the folders' group; in the "
                         "server's database, enabled, the password listed\n")

    def test_the_servers_min_password_length_is_its_account_policys(self):
        # Which the controller holds the passwords to: importing a hash does not.
        for said, least in [('account policy "min password length" description: Minimal password '
                             'length (default: 5)\naccount policy "min password length" value is: 12\n', 12),
                            ("", 5)]:
            with self.subTest(least):
                self.assertEqual(role.of_policy(said), least)

    def test_accounts_wait_for_the_roles_lock_and_a_failure_reports_what_changed(self):
        # The user is made, then the server's database refuses the hash: the
        # failure says the account changed. Under the role's lock, which a
        # second play holds first.
        work = tempfile.mkdtemp(prefix="module-test.")
        saved, real_getpwnam = paths.LOCK, pwd.getpwnam
        made = []

        class Failing(Host):
            def run_command(self, argv, binary_data=False, encoding="utf-8", data=None, environ_update=None,
                            pass_fds=()):
                if argv[0] == "useradd":
                    made.append(argv[-1])
                    return 0, "", ""
                if argv[:2] == ["pdbedit", "-i"]:
                    return 1, "", "pdbedit: cannot import"
                return super().run_command(argv, binary_data, encoding, data, environ_update, pass_fds)

        def getpwnam(name):
            if name in made:
                return pwd.struct_passwd((name, "x", 999, 0, role.ACCOUNT_MARK, "/nonexistent", role.NOLOGIN))
            return real_getpwnam(name)
        try:
            paths.LOCK = os.path.join(work, "role.lock")
            held = open(paths.LOCK, "a")
            fcntl.flock(held, fcntl.LOCK_EX)
            pwd.getpwnam = getpwnam
            ended = []

            def make():
                try:
                    role.accounts_and_settings(Failing(
                        {"pdbedit -L": "", "testparm": ""}, state="present", absent=[], accounts=[
                            {"name": "clerk-fails", "password": HASH}]), role.Sections(SECTIONS.decode()))
                except Ended as end:
                    ended.append(end)
            maker = threading.Thread(target=make)
            maker.start()
            maker.join(1)
            self.assertTrue(maker.is_alive(), "the accounts did not wait for the role's lock")
            self.assertEqual(made, [])
            held.close()
            maker.join(30)
            self.assertEqual(made, ["clerk-fails"])
            self.assertTrue(ended[0].failed)
            self.assertEqual((ended[0].result["changed"], ended[0].result["accounts"]), (True, ["clerk-fails"]))
            self.assertIn("cannot give the server the account clerk-fails: pdbedit: cannot import",
                          ended[0].result["msg"])
        finally:
            paths.LOCK, pwd.getpwnam = saved, real_getpwnam
            shutil.rmtree(work)

    def test_an_account_the_role_made_is_taken_off_with_nothing_left_to_its_uid(self):
        # A user the role made (as the host's user database would give it),
        # a file of it in a folder, and the server's entry for it.
        units = importlib.import_module(COLLECTION + "module_utils.accounts")
        work = tempfile.mkdtemp(prefix="module-test.")
        real_getpwnam, saved_passdb, saved_path = pwd.getpwnam, units.PASSDB, os.environ["PATH"]
        made = pwd.struct_passwd(("clerk-off", "x", 4242, 0, role.ACCOUNT_MARK, "/nonexistent", role.NOLOGIN))
        pwd.getpwnam = lambda name: made if name == "clerk-off" else real_getpwnam(name)
        answers = {"pdbedit -L": "clerk-off:4242:X:8846F7EAEE8FB117AD06BDD830B7586C:[U          ]:LCT-0:",
                   "pdbedit -c": "", "smbstatus": '{"sessions": {}}', "pdbedit -x": "", "userdel": ""}
        try:
            if os.geteuid() != 0 or shutil.which("pdbedit") is None:
                self.skipTest("needs root to give files to another owner, and pdbedit (samba)")
            folder = os.path.join(work, "Entrada")
            os.mkdir(folder)
            os.chown(folder, 65534, 0)
            owned = os.path.join(folder, "scan.pdf")
            open(owned, "w").close()
            os.chown(owned, 4242, 0)
            for what, check_mode in [("check mode", True), ("a real run", False)]:
                with self.subTest(what):
                    host = Host(answers, check_mode=check_mode)
                    self.assertEqual(role.accounts_absent(host, ["clerk-off"], [folder]).changed, ["clerk-off"])
                    ran = [line for line in host.ran if not line.startswith("pdbedit -L")]
                    # Refused by the server first, its sessions looked for, then gone.
                    self.assertEqual(ran, [] if check_mode else [
                        "pdbedit -c [D] -u clerk-off", "smbstatus --processes --json",
                        "pdbedit -x -u clerk-off", "userdel clerk-off"])
                    self.assertEqual(os.stat(owned).st_uid, 4242 if check_mode else 65534)
                    if not check_mode:
                        self.assertIn("1 files and folders of the account clerk-off", host.warnings[0])
            # samba taken off first, its database left: the user stays, said.
            units.PASSDB = owned
            with tempfile.TemporaryDirectory() as empty:
                os.environ["PATH"] = empty
                host = Host(answers)
                self.assertEqual(role.accounts_absent(host, ["clerk-off"], [folder]).changed, [])
            self.assertEqual(host.ran, [])
            self.assertIn("may still hold clerk-off", host.warnings[0])
        finally:
            pwd.getpwnam, units.PASSDB, os.environ["PATH"] = real_getpwnam, saved_passdb, saved_path
            shutil.rmtree(work)

    def test_a_member_of_the_folders_group_racing_a_removal_gives_away_nothing_outside(self):
        # The folders are the group's to change (2770, no sticky bit): while
        # root gives the account's files away, a member keeps putting a link
        # to a folder outside in place of a folder of the account's, and
        # back. Nothing outside changes owner, in any round; everything of
        # the account's that stayed inside is given away.
        if os.geteuid() != 0:
            self.skipTest("needs root to give files to another owner")
        uid, owner = 4243, 65534
        for round_ in range(3):
            with self.subTest(round=round_), tempfile.TemporaryDirectory(prefix="module-test.") as work:
                folder, outside = os.path.join(work, "Entrada"), os.path.join(work, "outside")
                os.mkdir(folder)
                os.chown(folder, owner, 0)
                os.mkdir(outside)
                for index in range(400):
                    # Outside, root's files of the same names.
                    pathlib.Path(outside, "victim%d" % index).write_bytes(b"")
                for top in range(5):
                    made = os.path.join(folder, "scans%d" % top)
                    os.mkdir(made)
                    for index in range(400):
                        pathlib.Path(made, "victim%d" % index).write_bytes(b"")
                        os.chown(os.path.join(made, "victim%d" % index), uid, 0)
                    os.chown(made, uid, 0)
                stop = threading.Event()

                def swap():
                    while not stop.is_set():
                        for top in range(5):
                            made = os.path.join(folder, "scans%d" % top)
                            try:
                                os.rename(made, made + ".away")
                                os.symlink(outside, made)
                                os.unlink(made)
                                os.rename(made + ".away", made)
                            except OSError:
                                pass
                racer = threading.Thread(target=swap)
                racer.start()
                try:
                    done = role.give_away(uid, folder)
                finally:
                    stop.set()
                    racer.join()
                changed = [name for name in os.listdir(outside) if os.lstat(os.path.join(outside, name)).st_uid != 0]
                self.assertEqual(changed, [])
                kept = [os.path.join(top, name) for top, dirs, files in os.walk(folder)
                        for name in dirs + files if os.lstat(os.path.join(top, name)).st_uid == uid]
                # What the racer hid from the walk (no listing of a folder that
                # is being renamed in promises every entry once) a walk after
                # it finds.
                self.assertEqual(role.give_away(uid, folder).given, len(kept))
                self.assertEqual(os.stat(outside).st_uid, 0)

    def test_an_entry_that_moves_as_the_walk_lists_it_is_looked_for_again(self):
        # Renamed between the listing and the open, as a member of the group
        # may: the walk goes again, and finds it in its new place.
        if os.geteuid() != 0:
            self.skipTest("needs root to give files to another owner")
        units = importlib.import_module(COLLECTION + "module_utils.accounts")
        uid = 4247
        real_open = os.open
        moved = []

        def moving_open(path, flags, mode=0o777, *, dir_fd=None):
            if path == "scan.pdf" and not moved:
                moved.append(path)
                os.rename("scan.pdf", "scan-moved.pdf", src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
                if replaced:
                    # Another file in its place, of another owner.
                    os.close(real_open("scan.pdf", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=dir_fd))
            return real_open(path, flags, mode, dir_fd=dir_fd)
        for replaced in (False, True):
            moved.clear()
            with self.subTest(replaced=replaced), tempfile.TemporaryDirectory(prefix="module-test.") as folder:
                pathlib.Path(folder, "scan.pdf").write_bytes(b"")
                os.chown(os.path.join(folder, "scan.pdf"), uid, 0)
                units.os.open = moving_open
                try:
                    done = role.give_away(uid, folder)
                finally:
                    units.os.open = real_open
                self.assertEqual((done.given, done.moved), (1, 0))
                self.assertEqual(os.stat(os.path.join(folder, "scan-moved.pdf")).st_uid, 0)

    def test_the_account_walk_stays_on_the_folders_file_system_and_out_of_links(self):
        # A mount below a folder is not walked (its files of the account are
        # counted, not given); a link in the folder is given itself, never
        # what it points to; a folder that is a link has nothing of it.
        if os.geteuid() != 0:
            self.skipTest("needs root")
        uid = 4244
        with tempfile.TemporaryDirectory(prefix="module-test.") as work:
            folder, outside = os.path.join(work, "Erro"), os.path.join(work, "outside")
            os.mkdir(folder)
            os.mkdir(outside)
            os.chown(outside, uid, 0)
            os.symlink(outside, os.path.join(folder, "link"))
            os.lchown(os.path.join(folder, "link"), uid, 0)
            os.symlink(outside, os.path.join(work, "as-link"))
            self.assertEqual(role.give_away(uid, os.path.join(work, "as-link")).given, 0)
            self.assertEqual(role.give_away(uid, os.path.join(work, "missing")).given, 0)
            done = role.give_away(uid, folder)
            self.assertEqual((done.given, os.lstat(os.path.join(folder, "link")).st_uid), (1, 0))
            self.assertEqual(os.stat(outside).st_uid, uid)
            mounted = os.path.join(folder, "mounted")
            os.mkdir(mounted)
            script = ("import sys, os, subprocess\n"
                      "subprocess.run(['mount', '-t', 'tmpfs', 'x', sys.argv[1]], check=True)\n"
                      "open(sys.argv[1] + '/scan', 'w').close(); os.chown(sys.argv[1] + '/scan', %d, 0)\n"
                      "sys.path.insert(0, sys.argv[2])\n"
                      "from ansible_collections.papyrodesk.shares.plugins.module_utils.accounts import give_away\n"
                      "done = give_away(%d, sys.argv[3])\n"
                      "print(done.given, done.mounts, os.stat(sys.argv[1] + '/scan').st_uid)\n" % (uid, uid))
            done = subprocess.run(["unshare", "--mount", "--propagation", "private", "/usr/bin/python3", "-c",
                                   script, mounted, COLLECTIONS, folder], capture_output=True, check=False)
            if done.returncode != 0 and b"unshare" in done.stderr:
                self.skipTest("cannot make a mount namespace here")
            self.assertEqual(done.stdout.decode().split(), ["0", "1", str(uid)], done.stderr)

    def test_a_session_open_as_the_account_ends_before_its_files_are_given_away(self):
        # smbd serving the account's session, as smbstatus names it: it is
        # told to stop, and killed if it does not, before anything else.
        session = subprocess.Popen(["/usr/bin/python3", "-c", "import signal, time\n"
                                    "signal.signal(signal.SIGTERM, signal.SIG_IGN)\nprint(flush=True)\n"
                                    "time.sleep(60)"], stdout=subprocess.PIPE)
        session.stdout.readline()
        other = subprocess.Popen(["sleep", "60"])
        try:
            status = json.dumps({"sessions": {
                "1": {"uid": 4245, "server_id": {"pid": str(session.pid)}},
                "2": {"uid": 4246, "server_id": {"pid": str(other.pid)}}}})

            class Serving(Host):
                def run_command(self, argv, *args, **kwargs):
                    if argv[0] == "smbstatus":
                        self.ran.append("smbstatus")
                        return 0, status if session.poll() is None else '{"sessions": {}}', ""
                    return super().run_command(argv, *args, **kwargs)
            host = Serving({})
            role.end_sessions(host, role.Steps(host), "clerk-on", 4245)
            self.assertEqual(session.wait(5), -signal.SIGKILL)
            self.assertIsNone(other.poll())
            self.assertEqual(host.ran, ["smbstatus", "smbstatus"])
        finally:
            for process in (session, other):
                process.kill()
                process.wait()

    def test_an_account_the_role_made_and_leaves_is_named(self):
        # Taking the shares off, or a list without it: it stays, enabled, said.
        real_getpwall = pwd.getpwall
        made = [pwd.struct_passwd((name, "x", 4400 + index, 0, role.ACCOUNT_MARK, "/nonexistent", role.NOLOGIN))
                for index, name in enumerate(["clerk-kept", "clerk-off", "clerk-listed"])]
        pwd.getpwall = lambda: [user for user in real_getpwall() if not role.role_made(user)] + made
        try:
            host = Host({})
            self.assertEqual(role.warn_unlisted(host, ["clerk-listed", "clerk-off"]), ["clerk-kept"])
            self.assertEqual(host.warnings, [
                "the account clerk-kept, which this role made, is in neither papyrodesk_shares_accounts nor "
                "papyrodesk_shares_accounts_absent: it stays, enabled; list it in "
                "papyrodesk_shares_accounts_absent to take it off"])
        finally:
            pwd.getpwall = real_getpwall

    def test_absent_leaves_a_user_the_role_did_not_make(self):
        # Neither its user nor its entry in the server's database is touched.
        host = Host({"pdbedit": "root:0:X:8846F7EAEE8FB117AD06BDD830B7586C:[U          ]:LCT-0:"},
                    check_mode=False)
        self.assertEqual(role.accounts_absent(host, ["root", "no-such-user"], []).changed, [])
        self.assertEqual(host.ran, [])

    def test_what_the_server_reads_decides(self):
        sections = role.Sections(SECTIONS.decode())
        config, why = role.dump_of_bytes(Module(), STOCK + SECTIONS)
        self.assertIsNotNone(config, why)
        # The dump says Yes and No where the sections say yes and no.
        self.assertEqual(role.check_shares(sections, config), [])
        edited, _ = role.dump_of_bytes(Module(), STOCK + SECTIONS.replace(b"guest ok = yes", b"guest ok = no", 1))
        self.assertEqual(role.check_shares(sections, edited), ["[Entrada] guest ok is 'No', not 'Yes'"])
        for setting, refused in [("config file = " + paths.CONF, False),
                                 ("config file = /etc/samba/other.conf", True)]:
            with self.subTest(setting):
                config, why = role.dump_of_bytes(Module(), STOCK.replace(
                    b"[global]\n", b"[global]\n   " + setting.encode() + b"\n"))
                try:
                    role.refuse_or_warn(Module(), sections, config, 0)
                    ended = None
                except Ended as end:
                    ended = end
                self.assertEqual(ended is not None, refused, why)
        # The registry holds the shares where [global] says so: appending would not declare them.
        with self.assertRaises(Ended) as ended:
            role.refuse_or_warn(Module(), sections, {"global": {"config backend": "registry"}}, 0)
        self.assertIn("config backend = registry", ended.exception.result["msg"])

    def test_folders_are_made_and_set_right(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give the folders to the guest account")
        work = tempfile.mkdtemp(prefix="module-test.")
        try:
            os.chmod(work, 0o755)
            sections = role.Sections(SECTIONS.decode().replace("/var/papyrodesk", work + "/root"))
            os.mkdir(work + "/root", 0o700)
            os.chmod(work + "/root", 0o700)
            os.mkdir(sections.folders[0], 0o700)  # there already, with the wrong mode
            module = Module(mode="2770", group="root")
            self.assertEqual(role.make_folders(module, sections, None),
                             [work + "/root"] + sections.folders)
            self.assertEqual(stat.S_IMODE(os.stat(work + "/root").st_mode), 0o755)
            for folder in sections.folders:
                st = os.stat(folder)
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                 (65534, 0, 0o2770), folder)
            self.assertEqual(role.make_folders(module, sections, None), [])
            # The server's guest account owns them, whatever its name.
            guest = {"global": {"guest account": "daemon"}}
            self.assertEqual(role.make_folders(module, sections, guest), sections.folders)
            for folder in sections.folders:
                self.assertEqual(os.stat(folder).st_uid, 1, folder)
        finally:
            shutil.rmtree(work)

    def test_an_unfinished_copy_is_finished_whatever_headers_it_has(self):
        # Cut in its first, second, third and fourth section: one to four of
        # the shares' headers are there, and the run appends the rest.
        headers = [at for at in range(len(SECTIONS)) if SECTIONS.startswith(b"\n[", at)]
        with conf_in_scratch():
            preview = role.Preview(Module())
            preview.program = PREVIEW
            for cut in [20] + [at + 10 for at in headers]:
                with self.subTest(cut=cut):
                    before = page_end_with_torn_copy(STOCK, cut)
                    pathlib.Path(paths.CONF).write_bytes(before)
                    with self.assertRaises(Ended) as ended:
                        role.present(Module(check_mode=True, make_folders=False),
                                     role.Sections(SECTIONS.decode()), preview, {})
                    self.assertFalse(ended.exception.failed, ended.exception.result)
                    self.assertEqual(ended.exception.result["diff"]["after"].encode(), before + SECTIONS[cut:])

    def test_a_missing_configuration_is_made_with_the_shares(self):
        # As the program makes it: the file is the four sections alone.
        with conf_in_scratch() as work:
            with self.assertRaises(Ended) as ended:
                role.present(Module(check_mode=True, make_folders=False), role.Sections(SECTIONS.decode()),
                             role.Preview(Module()), {"accounts": [], "taken_away": []})
            self.assertFalse(ended.exception.failed, ended.exception.result)
            self.assertEqual(ended.exception.result["diff"]["after"].encode(), SECTIONS)
            self.assertEqual(os.listdir(work), [])

    def test_the_rest_of_a_copy_is_said_where_the_preview_finds_it(self):
        with conf_in_scratch():
            rest = SECTIONS[SECTIONS.index(b"ad only = no"):]
            pathlib.Path(paths.CONF).write_bytes(STOCK + rest)
            preview = role.Preview(Module())
            preview.program = PREVIEW
            module = Module(check_mode=True, make_folders=False)
            with self.assertRaises(Ended) as ended:
                role.present(module, role.Sections(SECTIONS.decode()), preview, {})
            self.assertTrue(ended.exception.failed)
            self.assertIn("not all", ended.exception.result["msg"])
            at = len(STOCK) + rest.index(b"[Saida]")
            self.assertEqual(len(module.warnings), 1, module.warnings)
            self.assertIn("a part of a copy of the sections", module.warnings[0])
            self.assertIn("at offset %d" % at, module.warnings[0])

    def test_a_lock_that_cannot_be_opened_is_said_in_one_line(self):
        with conf_in_scratch(LOCK="no-such-directory/role.lock"):
            pathlib.Path(paths.CONF).write_bytes(STOCK)
            with self.assertRaises(Ended) as ended:
                role.present(Module(make_folders=False), role.Sections(SECTIONS.decode()),
                             role.Preview(Module()), {})
            self.assertTrue(ended.exception.failed)
            self.assertEqual(ended.exception.result["msg"], "cannot open the role's lock %s: "
                             "No such file or directory" % paths.LOCK)
            self.assertEqual(pathlib.Path(paths.CONF).read_bytes(), STOCK)


class Files(unittest.TestCase):
    def test_a_file_bound_where_the_path_has_blanks_is_a_mount_point(self):
        # mountinfo writes a blank, a tab and a backslash as octal escapes.
        work = tempfile.mkdtemp(prefix="module-test.")
        try:
            folder = os.path.join(work, "with blank\tand tab\\")
            os.mkdir(folder)
            bound, source = os.path.join(folder, "smb.conf"), os.path.join(work, "source")
            for path in (bound, source, os.path.join(folder, "other")):
                open(path, "w").close()

            def bind_and_look():
                subprocess.run(["mount", "--bind", source, bound], check=True)
                return 0 if role.is_mount_point(bound) and not role.is_mount_point(
                    os.path.join(folder, "other")) else 1
            code = in_child_with_own_mounts(bind_and_look)
            if code == 77:
                skip("cannot make a mount namespace")
            self.assertEqual(code, 0)
        finally:
            shutil.rmtree(work)


class TwoPlays(unittest.TestCase):
    def test_two_plays_at_once_append_once(self):
        # Both look, find no shares and wait for the role's lock; the first
        # appends, and the second, reading the file again under the lock,
        # finds them there.
        real_flock = fcntl.flock
        waiting = []
        with tool_in_scratch(STOCK):
            try:
                held = open(paths.LOCK, "a")
                real_flock(held, fcntl.LOCK_EX)

                def flock(lock, how):
                    waiting.append(lock)
                    real_flock(lock, how)
                fcntl.flock = flock
                ended = []

                def play():
                    preview = role.Preview(Module())
                    preview.program = PREVIEW
                    try:
                        role.present(Host({"smbcontrol": ""}, make_folders=False), role.Sections(SECTIONS.decode()),
                                     preview, {"accounts": [], "taken_away": []})
                    except Ended as end:
                        ended.append(end)
                plays = [threading.Thread(target=play) for _ in range(2)]
                for each in plays:
                    each.start()
                deadline = time.monotonic() + 60
                while len(waiting) < 2 and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertEqual(len(waiting), 2, "the plays did not both wait for the lock")
                held.close()
                for each in plays:
                    each.join(60)
                self.assertEqual(sorted(end.failed for end in ended), [False, False], [e.result for e in ended])
                self.assertEqual(sorted(end.result.get("msg", "") for end in ended),
                                 ["", "the four shares are there already"])
                self.assertEqual(pathlib.Path(paths.CONF).read_bytes(), STOCK + SECTIONS)
            finally:
                fcntl.flock = real_flock


class AccountSettings(unittest.TestCase):
    """What an account makes in the shares is the folders' group's: a file of
    settings for each listed account, and the include line that has smbd read
    it, both there while accounts are listed, and gone with the shares."""

    def test_testparm_with_an_accounts_name_reads_the_masks_and_with_another_reads_the_file_as_before(self):
        # As smbd reads the file for a session: %U is the session's user name.
        # For the account, the four shares available with its masks; for any
        # other name, every section as without the role, wherever the
        # administrator's own [global]s and include lines are.
        sections = role.Sections(SECTIONS.decode())
        block = role.include_block()
        stock = pathlib.Path("/usr/share/samba/smb.conf").read_bytes()
        with conf_in_scratch() as work:
            os.makedirs(paths.ACCOUNT_SETTINGS, exist_ok=True)
            pathlib.Path(paths.ACCOUNT_SETTINGS, "clerk.conf").write_bytes(role.settings_of_accounts(sections))
            opens = os.path.join(work, "opens-a-section.conf")
            pathlib.Path(opens).write_bytes(b"[theirs]\n   path = /srv/theirs\n")
            earlier = STOCK + role.NOTE + role.include_line() + SECTIONS
            for name, before in [
                    ("stock", stock + SECTIONS),
                    ("no [global]", SECTIONS),
                    ("[global] last, no last line feed", SECTIONS + OWN + b"[ Global ]\n   workgroup = W"),
                    ("[global] twice", b"[global]\n   workgroup = A\n" + SECTIONS + b"[global]\n   workgroup = B\n" + OWN),
                    ("a last line carried on", SECTIONS + OWN + b"   comment = a \\\n"),
                    ("their include opens a section", STOCK + b"   include = " + opens.encode() + b"\n" + SECTIONS),
                    ("the shares after the line", STOCK + block + SECTIONS),
                    ("the line where an earlier release put it", earlier)]:
                with self.subTest(name):
                    after = role.with_include(before)
                    self.assertTrue(after.endswith(block))
                    self.assertEqual(role.with_include(after), after)
                    plain = role.without_include(before)
                    self.assertEqual(role.without_include(after).rstrip(b"\n"), plain.rstrip(b"\n"))
                    as_before = self.read(plain, "clerk")[0]
                    for user in ("clerk", "someone"):
                        config, said = self.read(after, user)
                        self.assertNotIn("unavailable", said)
                        for share in sections.names:
                            # A share lists only what it sets itself.
                            masks = tuple(config[share.lower()].pop(mask, config["global"][mask])
                                          for mask in ("create mask", "directory mask"))
                            self.assertEqual(masks, ("0770", "02770") if user == "clerk" else ("0744", "0755"),
                                             (user, share))
                            as_before[share.lower()].pop("create mask", None)
                            as_before[share.lower()].pop("directory mask", None)
                        self.assertEqual(config, as_before, user)
            shutil.rmtree(paths.ACCOUNT_SETTINGS)

    def read(self, data, user):
        """testparm's dump of these bytes with %U as `user`, without the include
        parameter (which it lists in every section), and what it said."""
        with tempfile.NamedTemporaryFile(prefix="module-test.") as conf:
            conf.write(data.replace(b"%U", user.encode()))
            conf.flush()
            done = subprocess.run(["testparm", "-s", "-v", conf.name], capture_output=True, check=False)
            self.assertEqual(done.returncode, 0, done.stderr)
            config, why = role.dump(Module(), conf.name)
        self.assertIsNotNone(config, why)
        for section in config.values():
            section.pop("include", None)
        return config, done.stderr.decode()

    def test_an_accounts_file_sets_the_masks_in_the_four_shares_and_ends_in_global(self):
        sections = role.Sections(SECTIONS.decode())
        text = role.settings_of_accounts(sections)
        with conf_in_scratch() as work:
            # As smbd reads it for an account's session: the four shares with
            # their masks, and [global] after the include still [global].
            included = os.path.join(work, "clerk.conf")
            pathlib.Path(included).write_bytes(text)
            config, why = role.dump_of_bytes(Module(), b"[global]\n   include = " + included.encode() +
                                             b"\n   workgroup = AFTER\n" + SECTIONS)
            self.assertIsNotNone(config, why)
            self.assertEqual(config["global"]["workgroup"], "AFTER")
            self.assertEqual(role.check_shares(sections, config), [])
            for name in sections.names:
                self.assertEqual((config[name.lower()]["create mask"],
                                  config[name.lower()]["directory mask"]), ("0770", "02770"), name)

    def test_accounts_get_their_settings_and_lose_them_with_the_list_or_the_shares(self):
        sections = role.Sections(SECTIONS.decode())
        block = role.include_block()
        # This machine's users, but none the role made: those are the test's.
        real_getpwall = pwd.getpwall

        def others():
            return [user for user in real_getpwall() if not role.role_made(user)]
        pwd.getpwall = others
        try:
            with tool_in_scratch(STOCK):
                preview = role.Preview(Module())
                preview.program = PREVIEW

                def run(names, check_mode=False, state="present", absent=()):
                    module = Host({"smbcontrol": ""}, make_folders=False, check_mode=check_mode,
                                  account_names=names, accounts_absent=list(absent))
                    with self.assertRaises(Ended) as ended:
                        (role.present if state == "present" else role.absent)(
                            module, sections, preview, {"accounts": [], "taken_away": []})
                    self.assertFalse(ended.exception.failed, ended.exception.result)
                    return ended.exception.result

                def files():
                    try:
                        return sorted(os.listdir(paths.ACCOUNT_SETTINGS))
                    except FileNotFoundError:
                        return None

                # names listed, check mode: what changes, and the file with its line
                before_run = STOCK
                for names, check_mode, changed, kept, conf in [
                        (["clerk", "Clerk2"], True, True, None, STOCK),
                        (["clerk", "Clerk2"], False, True, ["clerk.conf", "clerk2.conf"], STOCK + SECTIONS + block),
                        (["clerk", "Clerk2"], False, False, ["clerk.conf", "clerk2.conf"], STOCK + SECTIONS + block),
                        (["clerk"], False, True, ["clerk.conf"], STOCK + SECTIONS + block),
                        ([], True, True, ["clerk.conf"], STOCK + SECTIONS + block),
                        ([], False, True, None, STOCK + SECTIONS),
                        ([], False, False, None, STOCK + SECTIONS)]:
                    with self.subTest(names=names, check_mode=check_mode):
                        result = run(names, check_mode)
                        self.assertEqual(result["changed"], changed, result)
                        # A running server reads a changed file again.
                        self.assertEqual(result.get("reloaded", False),
                                         not check_mode and conf != before_run, result)
                        self.assertEqual(files(), kept)
                        self.assertEqual(pathlib.Path(paths.CONF).read_bytes(), conf)
                        before_run = conf
                        if changed:
                            self.assertEqual(result["diff"]["after"].encode(), role.with_include(
                                STOCK + SECTIONS) if names else STOCK + SECTIONS)
                # An account the role made, no longer listed, stays and keeps its
                # settings until it is taken off.
                made = pwd.struct_passwd(("old", "x", 990, 990, role.ACCOUNT_MARK, "/", "/usr/sbin/nologin"))
                pwd.getpwall = lambda: others() + [made]
                try:
                    run(["clerk"])
                    self.assertEqual(files(), ["clerk.conf", "old.conf"])
                    self.assertFalse(run(["clerk"])["changed"])
                    run(["clerk"], absent=["old"])
                    self.assertEqual(files(), ["clerk.conf"])
                finally:
                    pwd.getpwall = others
                # The shares taken off take the line and the files with them.
                for path in role.account_files(["clerk"]):
                    self.assertEqual(pathlib.Path(path).read_bytes(), role.settings_of_accounts(sections))
                result = run(["clerk"], state="absent")
                self.assertTrue(result["changed"])
                self.assertEqual(pathlib.Path(paths.CONF).read_bytes(), STOCK)
                self.assertIsNone(files())
        finally:
            pwd.getpwall = real_getpwall
            shutil.rmtree(paths.ACCOUNT_SETTINGS, ignore_errors=True)


    def test_two_plays_with_different_lists_leave_every_accounts_settings(self):
        # Play A lists clerk-a, play B clerk-b, at once, on one host. B's
        # shares' call comes between A's and A's accounts' call, when clerk-a
        # is listed by A alone and not made yet: it takes clerk-a's file away.
        # The accounts' call writes the settings after the accounts, so each
        # play's last step leaves its own account's file, and the other's.
        sections = role.Sections(SECTIONS.decode())
        made = {}
        real_getpwall, real_getpwnam = pwd.getpwall, pwd.getpwnam

        def getpwnam(name):
            return made[name] if name in made else real_getpwnam(name)
        pwd.getpwall = lambda: [user for user in real_getpwall() if not role.role_made(user)] + list(made.values())
        pwd.getpwnam = getpwnam

        class Making(Host):
            def run_command(self, argv, *args, **kwargs):
                if argv[0] == "useradd":
                    made[argv[-1]] = pwd.struct_passwd((argv[-1], "x", 4300 + len(made), 0, role.ACCOUNT_MARK,
                                                        "/nonexistent", role.NOLOGIN))
                return super().run_command(argv, *args, **kwargs)
        try:
            with tool_in_scratch(STOCK):
                preview = role.Preview(Module())
                preview.program = PREVIEW

                def shares(name):
                    with self.assertRaises(Ended) as ended:
                        role.present(Host({"smbcontrol": ""}, make_folders=False, account_names=[name]),
                                     sections, preview, {"accounts": [], "taken_away": []})
                    self.assertFalse(ended.exception.failed, ended.exception.result)

                def accounts(name):
                    host = Making({"useradd": "", "pdbedit": "", "testparm": ""}, state="present", absent=[],
                                  accounts=[{"name": name, "password": HASH}])
                    role.accounts_and_settings(host, sections)
                shares("clerk-a")
                shares("clerk-b")
                accounts("clerk-a")
                accounts("clerk-b")
                self.assertEqual(sorted(os.listdir(paths.ACCOUNT_SETTINGS)), ["clerk-a.conf", "clerk-b.conf"])
        finally:
            pwd.getpwall, pwd.getpwnam = real_getpwall, real_getpwnam
            shutil.rmtree(paths.ACCOUNT_SETTINGS, ignore_errors=True)


class AccountSettingsWritten(unittest.TestCase):
    """The include line goes in only as the server would read the file, and
    only into the file that was read."""

    def present(self):
        module = Host({"smbcontrol": ""}, make_folders=False, account_names=["clerk"])
        preview = role.Preview(Module())
        preview.program = PREVIEW
        with self.assertRaises(Ended) as ended:
            role.present(module, role.Sections(SECTIONS.decode()), preview, {"accounts": [], "taken_away": []})
        shutil.rmtree(paths.ACCOUNT_SETTINGS, ignore_errors=True)
        return ended.exception

    def test_a_file_the_line_would_break_is_left(self):
        declare = importlib.import_module(COLLECTION + "module_utils.declare")
        real = declare.with_include
        with tool_in_scratch(STOCK + SECTIONS):
            declare.with_include = lambda data: real(data).replace(b"guest ok = yes", b"guest ok = no", 1)
            try:
                ended = self.present()
            finally:
                declare.with_include = real
            self.assertTrue(ended.failed)
            self.assertIn("[Entrada] guest ok is 'No', not 'Yes'", ended.result["msg"])
            self.assertEqual(pathlib.Path(paths.CONF).read_bytes(), STOCK + SECTIONS)

    def test_a_file_replaced_as_it_is_read_is_left(self):
        with tool_in_scratch(STOCK + SECTIONS):
            real_flock = fcntl.flock

            def flock(lock, how):
                # Another writer puts a new file in its place as the lock is taken.
                if getattr(lock, "name", "") == os.path.realpath(paths.CONF):
                    pathlib.Path(paths.CONF + ".other").write_bytes(b"[other]\n")
                    os.rename(paths.CONF + ".other", paths.CONF)
                real_flock(lock, how)
            fcntl.flock = flock
            try:
                ended = self.present()
            finally:
                fcntl.flock = real_flock
            self.assertTrue(ended.failed)
            self.assertIn("was replaced as it was read: run again", ended.result["msg"])
            self.assertEqual(pathlib.Path(paths.CONF).read_bytes(), b"[other]\n")


class Dpkg(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="module-test.")
        self.saved = paths.POLICY, paths.DPKG_UPDATES
        paths.POLICY = os.path.join(self.work, "policy-rc.d")
        paths.DPKG_UPDATES = os.path.join(self.work, "updates")
        os.mkdir(paths.DPKG_UPDATES)

    def tearDown(self):
        paths.POLICY, paths.DPKG_UPDATES = self.saved
        shutil.rmtree(self.work)

    def test_an_interrupted_dpkg_is_seen_in_its_journal_or_its_audit(self):
        for journal, audit, interrupted in [([], "", False), (["0001"], "", True), (["tmp.i"], "", False),
                                            ([], "The following packages are only half configured", True)]:
            with self.subTest(journal=journal, audit=audit):
                for name in os.listdir(paths.DPKG_UPDATES):
                    os.unlink(os.path.join(paths.DPKG_UPDATES, name))
                for name in journal:
                    open(os.path.join(paths.DPKG_UPDATES, name), "w").close()
                self.assertEqual(role.dpkg_interrupted(Host({"dpkg --audit": audit})), interrupted)

    def test_dpkg_gets_the_host_ready_under_the_roles_policy(self):
        ours = "#!/bin/sh\nexit 101\n"
        theirs = "#!/bin/sh\n# the administrator's own\nexit 0\n"
        answers = {"dpkg --configure": "", "apt-get --simulate": "Inst samba (2:4.17)\n"}
        cases = [
            # (policy there, missing, interrupted, python3-apt, check mode): done, policy after
            ("real run, samba missing", None, ["samba"], False, True, False,
             ["placed " + paths.POLICY], ours),
            ("real run, interrupted", None, [], True, True, False,
             ["placed " + paths.POLICY, "dpkg --configure -a"], ours),
            ("the administrator's own policy is kept", theirs, ["samba"], True, True, False,
             ["dpkg --configure -a"], theirs),
            ("nothing that starts a service", None, ["samba-common-bin"], False, True, False, [], None),
            ("check mode, interrupted", None, [], True, True, True,
             ["placed " + paths.POLICY, "dpkg --configure -a"], None),
            ("check mode without python3-apt", None, ["samba"], False, False, True,
             ["placed " + paths.POLICY, "apt-get would install samba"], None),
        ]
        for what, policy, missing, interrupted, python_apt, check_mode, done, after in cases:
            with self.subTest(what):
                if os.path.exists(paths.POLICY):
                    os.unlink(paths.POLICY)
                if policy is not None:
                    pathlib.Path(paths.POLICY).write_text(policy)
                host = Host(answers, check_mode=check_mode, policy=ours)
                found = {"missing": missing, "interrupted": interrupted, "python_apt": python_apt}
                self.assertEqual(role.prepare(host, found), done)
                self.assertEqual("dpkg --configure -a" in host.ran, interrupted and not check_mode)
                if after is None:
                    self.assertFalse(os.path.exists(paths.POLICY))
                else:
                    self.assertEqual(pathlib.Path(paths.POLICY).read_text(), after)
                    if policy is None:
                        self.assertEqual(stat.S_IMODE(os.stat(paths.POLICY).st_mode), 0o755)

    def test_a_failed_dpkg_configure_fails_the_host_in_its_words(self):
        class Failing(Host):
            def run_command(self, argv, binary_data=False, encoding="utf-8", data=None, environ_update=None):
                if argv[:2] == ["dpkg", "--configure"]:
                    return 1, "", "dpkg: error processing package samba (--configure)"
                return super().run_command(argv, binary_data, encoding, data, environ_update)
        with self.assertRaises(Ended) as ended:
            role.prepare(Failing({}, policy="#!/bin/sh\nexit 101\n"),
                         {"missing": [], "interrupted": True, "python_apt": True})
        self.assertTrue(ended.exception.failed)
        self.assertEqual(ended.exception.result["msg"],
                         "dpkg --configure -a failed: dpkg: error processing package samba (--configure)")


class Preview(unittest.TestCase):
    def test_the_preview_is_run_from_a_directory_that_allows_it(self):
        real = os.statvfs
        noexec = {tempfile.gettempdir()}

        def statvfs(path):
            got = real(path)
            if path not in noexec:
                return got
            return os.statvfs_result(got[:8] + (got.f_flag | os.ST_NOEXEC,) + got[9:])
        os.statvfs = statvfs
        try:
            self.assertNotIn(role.exec_dir(), noexec)
            self.assertIsNotNone(role.exec_dir())
            noexec.update(["/var/tmp", "/dev/shm", "/run", "/root", "/var/cache"])
            self.assertIsNone(role.exec_dir())
        finally:
            os.statvfs = real


class Main(unittest.TestCase):
    """The module as Ansible runs it on a host: its arguments as JSON, its
    result as JSON, from the installed collection."""

    def run_module(self, arguments):
        module = os.path.join(COLLECTIONS, "ansible_collections", "papyrodesk", "shares", "plugins",
                              "modules", "papyrodesk_shares.py")
        with tempfile.NamedTemporaryFile("w", suffix=".json") as args:
            json.dump({"ANSIBLE_MODULE_ARGS": arguments}, args)
            args.flush()
            done = subprocess.run([sys.executable, module, args.name], capture_output=True, text=True,
                                  env=dict(os.environ, PYTHONPATH=COLLECTIONS), check=False)
        return json.loads(done.stdout)

    def test_each_stage_is_dispatched_and_its_arguments_checked(self):
        # Neither reads more of this machine than its package lists.
        result = self.run_module({"stage": "look"})
        self.assertTrue(result["failed"])
        self.assertIn("stage is look but all of the following are missing: sections", result["msg"])
        result = self.run_module({"stage": "available", "package": "papyrodesk-no-such-package"})
        self.assertTrue(result["failed"])
        self.assertIn("have no package papyrodesk-no-such-package", result["msg"])


POLICY_TEXT = "#!/bin/sh\nexit 101\n"
HOST_PATHS = ["CONF", "TOOL", "PREVIEW", "LOCK", "POLICY", "ACCOUNT_SETTINGS", "CACHE", "DPKG_LOCKS",
              "DPKG_UPDATES", "APT_STAMPS", "DPKG_WAIT"]
INSTALLED = {"samba-common": "2:4.17.12", "samba-common-bin": "2:4.17.12", "samba": "2:4.17.12",
             "papyrodesk-shares": "1.2.0"}


@contextlib.contextmanager
def scratch_host(conf=STOCK, policy=None, debs=(), folders_made=False, tool_exit=0, appends=None,
                 account_files=(), account_text=None, links=False):
    """Every path of the role's on a scratch host: its configuration, policy,
    lock, cache, dpkg's locks and journal, and the folders under a work root
    of its own, with a tool and a preview that append and show the four
    sections as they name those folders. Yields the scratch directory."""
    work = tempfile.mkdtemp(prefix="module-test-host.")
    saved = {name: getattr(paths, name) for name in HOST_PATHS}
    try:
        os.chmod(work, 0o755)
        for folder in ["etc/samba", "run", "usr/sbin", "var/cache", "var/lib/dpkg/updates", "var/lib/apt/lists"]:
            os.makedirs(os.path.join(work, folder))
        text = SECTIONS.decode().replace("/var/papyrodesk", work + "/papyrodesk")
        pathlib.Path(work, "sections").write_text(text)
        pathlib.Path(work, "appends").write_bytes(text.encode() if appends is None else
                                                  appends.replace(b"/var/papyrodesk", (work + "/papyrodesk").encode()))
        paths.CONF, paths.LOCK = work + "/etc/samba/smb.conf", work + "/run/role.lock"
        paths.POLICY, paths.ACCOUNT_SETTINGS = work + "/usr/sbin/policy-rc.d", work + "/etc/samba/papyrodesk-shares"
        paths.CACHE, paths.DPKG_UPDATES = work + "/var/cache/papyrodesk-shares", work + "/var/lib/dpkg/updates"
        paths.DPKG_LOCKS, paths.APT_STAMPS = [work + "/var/lib/dpkg/lock"], [work + "/var/lib/apt/lists"]
        paths.TOOL, paths.PREVIEW, paths.DPKG_WAIT = work + "/tool", work + "/preview", 2
        pathlib.Path(paths.TOOL).write_text(
            "#!/bin/sh\n%s\n" % ("cat %s/appends >>%s" % (work, paths.CONF) if tool_exit == 0 else
                                 "echo 'papyrodesk-shares: cannot sync %s (its last 419 bytes may "
                                 "be a copy of the sections)' >&2; exit %d" % (paths.CONF, tool_exit)))
        pathlib.Path(paths.PREVIEW).write_text("#!/bin/sh\ncat %s/sections\n" % work)
        os.chmod(paths.TOOL, 0o755)
        os.chmod(paths.PREVIEW, 0o755)
        if conf is not None:
            pathlib.Path(paths.CONF).write_bytes(conf.replace(b"/var/papyrodesk", (work + "/papyrodesk").encode())
                                                 .replace(b"@INCLUDE@", role.include_block()))
        if links:
            os.mkdir(work + "/papyrodesk")
            os.symlink(work + "/nowhere", work + "/papyrodesk/Entrada")
        if policy is not None:
            pathlib.Path(paths.POLICY).write_text(policy)
        if debs:
            os.mkdir(paths.CACHE)
        for name in debs:
            pathlib.Path(paths.CACHE, name).write_bytes(b"!<arch>\n")
        if account_files:
            os.mkdir(paths.ACCOUNT_SETTINGS)
        for name in account_files:
            pathlib.Path(paths.ACCOUNT_SETTINGS, name + ".conf").write_bytes(
                account_text or role.settings_of_accounts(role.Sections(text)))
        if folders_made:
            os.makedirs(work + "/papyrodesk", 0o755)
            for folder in role.Sections(text).folders:
                os.mkdir(folder, 0o750)
        yield work
    finally:
        for name, value in saved.items():
            setattr(paths, name, value)
        shutil.rmtree(work)


@contextlib.contextmanager
def dpkg_lock_held(path):
    """dpkg's lock at `path` held by another process while the block runs, as
    dpkg holds it: fcntl locks are per process."""
    open(path, "a").close()
    holder = subprocess.Popen([sys.executable, "-c",
                               "import fcntl, sys, time; f = open(sys.argv[1], 'w'); "
                               "fcntl.lockf(f, fcntl.LOCK_EX); print(flush=True); time.sleep(30)", path],
                              stdout=subprocess.PIPE)
    try:
        holder.stdout.readline()
        yield
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()


def host_snapshot(work, host):
    """Everything of the host's that the role may touch: each file of the
    scratch host with its owner, mode and bytes, the users and groups, the
    server's password database, and the orders smbd was sent."""
    found = {}
    for top, dirs, files in os.walk(work):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            found[os.path.relpath(path, work)] = (
                stat.filemode(st.st_mode), st.st_uid, st.st_gid,
                os.readlink(path) if stat.S_ISLNK(st.st_mode) else
                pathlib.Path(path).read_bytes() if stat.S_ISREG(st.st_mode) else None)
    for path in ["/etc/passwd", "/etc/group", "/etc/shadow"]:
        found[path] = pathlib.Path(path).read_bytes()
    found["passdb"] = subprocess.run(["pdbedit", "-L", "-w"], capture_output=True, check=False).stdout \
        if shutil.which("pdbedit") else b""
    found["orders to smbd"] = [line for line in host.ran if line.startswith("smbcontrol smbd reload")]
    return found


def run_main(answers, check_mode=False, **params):
    """The module's main() on the scratch host, with these arguments over
    its defaults: how it ended, and the host that answered."""
    given = {name: spec.get("default") for name, spec in role.ARGUMENT_SPEC.items()}
    given.update(dict(sections=pathlib.Path(os.path.dirname(paths.CONF), "../../sections").read_text(),
                      policy=POLICY_TEXT, packages=["samba-common", "samba-common-bin"]), **params)
    host = Host(answers, check_mode=check_mode, **given)
    entry = sys.modules[COLLECTION + "modules.papyrodesk_shares"]
    saved = entry.AnsibleModule
    entry.AnsibleModule = lambda **spec: host
    try:
        entry.main()
        raise AssertionError("main() ended without exit_json or fail_json")
    except Ended as ended:
        # As Ansible hands them on, in the result.
        ended.result["warnings"] = list(host.warnings)
        return ended, host
    finally:
        entry.AnsibleModule = saved


def dpkg_answers(missing=(), interrupted="", reload_rc=0):
    """What dpkg, apt and smbcontrol answer on a host that lacks `missing`."""
    listed = "".join("%s %s %s\n" % (name, "not-installed" if name in missing else "installed",
                                     "" if name in missing else version)
                     for name, version in INSTALLED.items())
    return {"dpkg-query -W -f=${Package}": listed, "dpkg-query -W -f=${Version}": INSTALLED["papyrodesk-shares"],
            "dpkg --audit": interrupted, "dpkg --configure -a": "", "apt-get": "", "apt-cache": "",
            "smbcontrol smbd ping": "", "smbcontrol smbd reload-config": (reload_rc, "")}


# Fields the real run makes good on: a check run must say the same of them.
REPORTED = ["changed", "msg", "needs_install", "needed_first", "prepared", "folders",
            "taken_away", "account_settings", "packages_installed", "deb_installed", "warnings"]
OLD_DEB, IN_USE_DEB = "papyrodesk-shares_1.0.0_amd64.deb", "papyrodesk-shares_1.2.0_amd64.deb"


class Stages(unittest.TestCase):
    """main() through each stage and tag, as the role calls it: what runs, in
    which order, what the task says; each case run in check mode first,
    which must leave the host as it was and say what the real run then does."""

    CASES = [
        # name, the host, its answers, the arguments: what the real run says, and
        # the commands it runs in this order (of those that change a host)
        ("a look with nothing to install declares the shares", dict(conf=STOCK + b"# caf\xe9\n"), {},
         dict(stage="look", make_folders=False),
         {"changed": True, "needs_install": False}, ["smbcontrol smbd reload-config"]),
        ("a look where samba is missing places the policy", {}, dict(missing=["samba"]),
         dict(stage="look", packages=["samba"]),
         {"changed": True, "needs_install": True, "needed_first": ["samba"],
          "prepared": ["placed %(POLICY)s"]}, []),
        ("a look where samba is missing, with the shares' tag only", {}, dict(missing=["samba"]),
         dict(stage="look", packages=["samba"], install_runs=False),
         {"failed": True, "msg": "the host needs samba first: " + role.INSTALL_TAG + " installs it"}, []),
        ("a look on a host with the role's own policy left and nothing missing", dict(policy=POLICY_TEXT), {},
         dict(stage="look"), {"changed": False, "needs_install": True, "needed_first": [], "prepared": []}, []),
        ("a look on a host with an administrator's own policy", dict(policy="#!/bin/sh\nexit 0\n"), {},
         dict(stage="look", make_folders=False), {"changed": True, "needs_install": False},
         ["smbcontrol smbd reload-config"]),
        ("a look at an interrupted dpkg", {}, dict(interrupted="samba half-configured"),
         dict(stage="look", packages=["samba"]),
         {"changed": True, "needs_install": True, "needed_first": ["dpkg --configure -a"],
          "prepared": ["placed %(POLICY)s", "dpkg --configure -a"]}, ["dpkg --configure -a"]),
        ("a look at an interrupted dpkg, with the shares' tag only", {}, dict(interrupted="samba half-configured"),
         dict(stage="look", install_runs=False),
         {"failed": True, "msg": "the host needs dpkg --configure -a first: " + role.INSTALL_TAG + " installs it"}, []),
        ("a look to take the shares off, samba and the folders' group gone", {}, dict(missing=["samba"]),
         dict(stage="look", state="absent", packages=["samba"], group="no-such-group"),
         {"changed": False, "needs_install": False}, []),
        ("a look with a folders' group the host lacks", {}, {}, dict(stage="look", group="no-such-group"),
         {"failed": True, "msg": "papyrodesk_shares_folder_group: no group no-such-group on the host"}, []),
        ("a look where a folder is a link", dict(links=True), {}, dict(stage="look"),
         {"failed": True, "msg": "%(WORK)s/papyrodesk/Entrada is there and is not a folder"}, []),
        ("the install", {}, dict(missing=["samba"]), dict(stage="install", packages=["samba"]),
         {"changed": True, "packages_installed": ["samba"]}, ["apt-get"]),
        ("the install of the .deb alone", {}, {}, dict(stage="install", packages=[], deb_source="@DEB@"),
         {"changed": True, "packages_installed": [], "deb_installed": IN_USE_DEB}, ["apt-get"]),
        ("the shares after an install, its end first", dict(policy=POLICY_TEXT, debs=[OLD_DEB, IN_USE_DEB]), {},
         dict(stage="shares", make_folders=False),
         {"changed": True, "taken_away": ["%(POLICY)s", "%(CACHE)s/" + OLD_DEB]}, ["smbcontrol smbd reload-config"]),
        ("the install's tag only: its end alone", dict(policy=POLICY_TEXT, debs=[OLD_DEB]), {},
         dict(stage="shares", shares_runs=False), {"changed": True, "taken_away": ["%(POLICY)s", "%(CACHE)s/" + OLD_DEB]}, []),
        ("the install's tag only, nothing to end", {}, {}, dict(stage="shares", shares_runs=False),
         {"changed": False, "taken_away": []}, []),
        ("the end of a failed install", dict(policy=POLICY_TEXT), {}, dict(stage="finish"),
         {"changed": True, "taken_away": ["%(POLICY)s"]}, []),
        ("the shares with the folders made", {}, {}, dict(stage="shares", group="root", mode="u=rwx,g=rwxs,o="),
         {"changed": True, "folders": ["%(WORK)s/papyrodesk", "%(WORK)s/papyrodesk/Entrada",
                                       "%(WORK)s/papyrodesk/Saida", "%(WORK)s/papyrodesk/Originais_Processados",
                                       "%(WORK)s/papyrodesk/Erro"]}, ["smbcontrol smbd reload-config"]),
        ("the shares there already, the folders set right", dict(conf=STOCK + SECTIONS, folders_made=True), {},
         dict(stage="shares", group="root", mode="o-rwx"),
         {"changed": True, "msg": "the four shares are there already"}, []),
        ("the shares taken off", dict(conf=STOCK + SECTIONS), {}, dict(stage="shares", state="absent"),
         {"changed": True}, ["smbcontrol smbd reload-config"]),
        ("the shares taken off where they are not", {}, {}, dict(stage="shares", state="absent"),
         {"changed": False, "msg": "no copy of the sections is in %(CONF)s"}, []),
        ("the shares taken off where the file is missing", dict(conf=None), {}, dict(stage="shares", state="absent"),
         {"changed": False, "msg": "%(CONF)s is missing"}, []),
        ("the shares taken off where the file is missing, an account's settings left", dict(
            conf=None, account_files=["clerk"]), {}, dict(stage="shares", state="absent"),
         {"changed": True, "msg": "%(CONF)s is missing", "account_settings": ["%(ACCOUNT_SETTINGS)s/clerk.conf"]}, []),
        ("the shares there, an account's file there, the line not", dict(
            conf=STOCK + SECTIONS, account_files=["clerk"]), {}, dict(stage="shares", make_folders=False,
                                                                      account_names=["clerk"]),
         {"changed": True, "account_settings": []}, ["smbcontrol smbd reload-config"]),
        ("the shares and the line there, an account's file edited", dict(
            conf=STOCK + SECTIONS + b"@INCLUDE@", account_files=["clerk"], account_text=b"[Entrada]\n"), {},
         dict(stage="shares", make_folders=False, account_names=["clerk"]),
         {"changed": True, "account_settings": ["%(ACCOUNT_SETTINGS)s/clerk.conf"]}, []),
        ("the shares, with an account's settings", {}, {},
         dict(stage="shares", make_folders=False, account_names=["clerk"]),
         {"changed": True, "account_settings": ["%(ACCOUNT_SETTINGS)s/clerk.conf"]}, ["smbcontrol smbd reload-config"]),
        ("the shares taken off, an account's settings with them",
         dict(conf=STOCK + SECTIONS), {}, dict(stage="shares", state="absent", account_names=["clerk"]),
         {"changed": True}, ["smbcontrol smbd reload-config"]),
    ]

    def filled(self, value, work):
        names = {name: getattr(paths, name) for name in HOST_PATHS if isinstance(getattr(paths, name), str)}
        names["WORK"] = work
        if isinstance(value, str):
            return value % names
        if isinstance(value, list):
            return [self.filled(item, work) for item in value]
        return value

    def test_each_stage_and_tag_in_check_mode_and_for_real(self):
        for name, host, answers, params, says, changes in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as copied:
                # Where the action plugin copies a .deb to.
                pathlib.Path(copied, IN_USE_DEB).write_bytes(b"!<arch>\n")
                params = {key: os.path.join(copied, IN_USE_DEB) if value == "@DEB@" else value
                          for key, value in params.items()}
                with scratch_host(**host) as work:
                    before = host_snapshot(work, Host({}))
                    checked, checking = run_main(dpkg_answers(**answers), check_mode=True, **params)
                    self.assertEqual(host_snapshot(work, checking), before, "a check run changed the host")
                    self.assertFalse(checked.result.get("reloaded"), checked.result)
                    said = json.loads(json.dumps(checked.result).replace(work, "@"))
                with scratch_host(**host) as work:
                    ended, real = run_main(dpkg_answers(**answers), **params)
                    self.assertEqual(ended.failed, bool(says.get("failed")), ended.result)
                    for key, value in says.items():
                        if key != "failed":
                            self.assertEqual(ended.result.get(key), self.filled(value, work), (key, ended.result))
                    # What changes a host, in its order.
                    ran = [line for line in real.ran if line.startswith(
                        ("apt-get", "dpkg --configure", "smbcontrol smbd reload"))]
                    self.assertEqual(len(ran), len(changes), ran)
                    for line, change in zip(ran, changes):
                        self.assertTrue(line.startswith(change), (line, change))
                    done = json.loads(json.dumps(ended.result).replace(work, "@"))
                    self.assertEqual(checked.failed, ended.failed)
                    for key in REPORTED:
                        self.assertEqual(said.get(key), done.get(key), key)
                    if "diff" in ended.result or "diff" in checked.result:
                        # A byte that is not UTF-8 escaped, not lost.
                        self.assertEqual(said["diff"]["after"], pathlib.Path(paths.CONF).read_bytes().decode(
                            "utf-8", "backslashreplace").replace(work, "@"))


class AdministratorsCases(unittest.TestCase):
    """Decisions of the module that only a real run shows, each as an
    administrator meets it, on the scratch host."""

    def test_folders_the_administrator_manages_are_left_as_they_are(self):
        with scratch_host(folders_made=True) as work:
            ended, _ = run_main(dpkg_answers(), stage="shares", make_folders=False, group="root")
            self.assertFalse(ended.failed, ended.result)
            self.assertEqual(ended.result["folders"], [])
            for folder in role.Sections(pathlib.Path(work, "sections").read_text()).folders:
                st = os.stat(folder)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o750), folder)

    def test_the_tools_failure_fails_the_host_in_its_words(self):
        # Exit 2: the tool could not undo what it wrote, and says what it left.
        with scratch_host(tool_exit=2):
            ended, _ = run_main(dpkg_answers(), stage="shares", make_folders=False)
            self.assertTrue(ended.failed)
            self.assertEqual(ended.result["rc"], 2)
            self.assertIn("(its last 419 bytes may be a copy of the sections)", ended.result["msg"])

    def test_what_the_run_appended_is_read_back_and_a_wrong_share_fails_the_host_as_changed(self):
        with scratch_host(appends=SECTIONS.replace(b"guest ok = yes", b"guest ok = no", 1)):
            ended, _ = run_main(dpkg_answers(), stage="shares", make_folders=False)
            self.assertTrue(ended.failed)
            self.assertEqual(ended.result["msg"], "after the run: [Entrada] guest ok is 'No', not 'Yes'")
            self.assertTrue(ended.result["changed"])

    def test_a_server_that_refuses_the_reload_is_said_and_not_called_reloaded(self):
        with scratch_host():
            ended, _ = run_main(dpkg_answers(reload_rc=1), stage="shares", make_folders=False)
            self.assertFalse(ended.failed, ended.result)
            self.assertIs(ended.result["reloaded"], False)
            self.assertEqual(ended.result["warnings"], [
                "smbd runs, but did not take the order to read its configuration again: refused by the fixture"])

    def test_an_accounts_file_is_there_before_the_line_that_reads_it(self):
        declare = sys.modules[COLLECTION + "module_utils.declare"]
        real, seen = declare.edit_locked, []

        def edit_locked(module, change, check):
            seen.append(os.path.exists(os.path.join(paths.ACCOUNT_SETTINGS, "clerk.conf")))
            return real(module, change, check)
        declare.edit_locked = edit_locked
        try:
            with scratch_host():
                ended, _ = run_main(dpkg_answers(), stage="shares", make_folders=False, account_names=["clerk"])
                self.assertFalse(ended.failed, ended.result)
                self.assertIn(role.include_block(), pathlib.Path(paths.CONF).read_bytes())
        finally:
            declare.edit_locked = real
        self.assertEqual(seen, [True])

    def test_a_host_whose_samba_is_purged_takes_the_shares_off_without_testparm(self):
        with scratch_host(conf=None, account_files=["clerk"]), tempfile.TemporaryDirectory() as empty:
            saved = os.environ["PATH"]
            os.environ["PATH"] = empty
            try:
                ended, _ = run_main(dpkg_answers(), stage="shares", state="absent")
            finally:
                os.environ["PATH"] = saved
            self.assertFalse(ended.failed, ended.result)
            self.assertFalse(os.path.exists(paths.ACCOUNT_SETTINGS))

    def test_the_end_of_an_install_waits_for_dpkg_and_leaves_the_policy_while_it_runs(self):
        with scratch_host(policy=POLICY_TEXT):
            with dpkg_lock_held(paths.DPKG_LOCKS[0]):
                start = time.monotonic()
                ended, _ = run_main(dpkg_answers(), stage="finish")
                waited = time.monotonic() - start
            # As long as it says, and the policy kept for a later run to take.
            self.assertGreaterEqual(waited, paths.DPKG_WAIT)
            self.assertEqual(ended.result["taken_away"], [])
            self.assertTrue(os.path.exists(paths.POLICY))
            self.assertEqual(ended.result["warnings"], [
                "dpkg is still running after 2 s: this role's %s stays, so that it starts no service; "
                "a later run takes it away" % paths.POLICY])

    def test_the_accounts_module_in_check_mode_leaves_the_host_as_it_was(self):
        entry = importlib.import_module(COLLECTION + "modules.accounts")
        with scratch_host() as work:
            before = host_snapshot(work, Host({}))
            host = Host({}, check_mode=True, state="present", group="root", absent=[],
                        sections=pathlib.Path(work, "sections").read_text(),
                        accounts=[{"name": "papyrodesk-check-only", "password": HASH}])
            host._diff = True
            saved = entry.AnsibleModule
            entry.AnsibleModule = lambda **spec: host
            try:
                with self.assertRaises(Ended) as ended:
                    entry.main()
            finally:
                entry.AnsibleModule = saved
            self.assertFalse(ended.exception.failed, ended.exception.result)
            self.assertEqual(ended.exception.result["accounts"], ["papyrodesk-check-only"])
            self.assertEqual(ended.exception.result["account_settings"],
                             [paths.ACCOUNT_SETTINGS + "/papyrodesk-check-only.conf"])
            self.assertEqual(host_snapshot(work, host), before)
            self.assertFalse([line for line in host.ran if line.startswith(("useradd", "usermod", "pdbedit -i"))])


class DpkgIdle(unittest.TestCase):
    def test_waits_for_a_held_lock(self):
        work = tempfile.mkdtemp(prefix="module-test.")
        lock = os.path.join(work, "lock-frontend")
        paths.DPKG_LOCKS, paths.DPKG_WAIT = [lock, os.path.join(work, "no-such-lock")], 1
        with dpkg_lock_held(lock):
            start = time.monotonic()
            self.assertFalse(role.dpkg_idle(Module()))
            self.assertGreaterEqual(time.monotonic() - start, 1)
        self.assertTrue(role.dpkg_idle(Module()))
        shutil.rmtree(work)


if __name__ == "__main__":
    try:
        unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
    finally:
        shutil.rmtree(ACCOUNT_SETTINGS_SCRATCH, ignore_errors=True)
