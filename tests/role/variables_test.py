#!/usr/bin/python3
"""The controller's checks of the role's variables, as the collection's
action plugin makes them before the look at a host: each refusal in its own
words, each accepted form taken, and the plugin itself refusing before it
reaches a host; then the calls the plugin makes on a host in one task.

Usage: variables_test.py COLLECTIONS  (the directory that holds ansible_collections)
Exit status: 0 passed, 1 failed, 77 skipped (never under CI=true)."""

import importlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import types
import unittest

COLLECTIONS = sys.argv[1]

try:
    sys.path.insert(0, COLLECTIONS)
    # Ansible's own loader of collections, as a play has it: the action plugin
    # imports the collection's code through it.
    from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder
    _AnsibleCollectionFinder(paths=[os.path.abspath(COLLECTIONS)])._install()
    variables = importlib.import_module(
        "ansible_collections.papyrodesk.shares.plugins.plugin_utils.variables")
    accounts = importlib.import_module(
        "ansible_collections.papyrodesk.shares.plugins.plugin_utils.accounts")
except ImportError as error:
    if os.environ.get("CI") == "true":
        sys.exit("variables_test: cannot load the checks: %s" % error)
    print("variables_test: skipped: cannot load the checks: %s" % error)
    sys.exit(77)

P = "papyrodesk_shares_"
# The role's defaults, as a play without variables of its own has them.
DEFAULTS = {P + "deb": "", P + "install_samba": False, P + "make_folders": True,
            P + "remove_package": False, P + "upgrade": False, P + "allow_downgrade": False,
            P + "folder_group": "root", P + "folder_mode": "2770", P + "accounts": [],
            P + "accounts_absent": []}
LEAVES = ", which leaves the guests who own the folders without read, write and search, or sets " \
    "the setuid or sticky bit"
NOT_A_MODE = " is not a mode: give one as ansible.builtin.file takes it, in octal (\"2770\", or " \
    "0770 unquoted) or symbolic (u=rwx,g=rwxs,o=)"
ACCOUNT = [{"name": "clerk", "password": "secret"}]


def problems(names=(), is_file=lambda path: False, **values):
    given = dict(DEFAULTS, **{P + name: value for name, value in values.items()})
    return variables.problems(list(given) + [P + name for name in names], given, is_file)


class Checks(unittest.TestCase):
    def test_each_refusal_in_its_words(self):
        cases = [
            ("a misspelled name", dict(names=["folder_groupe", "dep"]),
             ["unknown variable papyrodesk_shares_dep, papyrodesk_shares_folder_groupe: misspelled?"]),
            ("booleans bool does not take", dict(install_samba="maybe", upgrade=2, allow_downgrade=[]),
             ["papyrodesk_shares_install_samba, papyrodesk_shares_upgrade, "
              "papyrodesk_shares_allow_downgrade: give true or false"]),
            ("a .deb that is not there", dict(deb="/srv/none.deb"),
             ["papyrodesk_shares_deb: no such file on the controller: /srv/none.deb"]),
            ("accounts not a list", dict(accounts="clerk"),
             ["papyrodesk_shares_accounts: give a list of accounts, each with a name and a password"]),
            ("an account without a password", dict(accounts=[{"name": "clerk"}], folder_group="docs"),
             ["papyrodesk_shares_accounts: give a list of accounts, each with a name and a password"]),
            ("an account that is a name only", dict(accounts=["clerk"], folder_group="docs"),
             ["papyrodesk_shares_accounts: give a list of accounts, each with a name and a password"]),
            ("accounts while the group is root", dict(accounts=ACCOUNT),
             ["papyrodesk_shares_accounts: the accounts join the group of the folders; set "
              "papyrodesk_shares_folder_group to the group of the document service, not root"]),
            ("no octal digit", dict(folder_mode="0999"), ["papyrodesk_shares_folder_mode: 0999" + NOT_A_MODE]),
            ("five digits", dict(folder_mode="12770"), ["papyrodesk_shares_folder_mode: 12770" + NOT_A_MODE]),
            ("a number past 07777", dict(folder_mode=4096), ["papyrodesk_shares_folder_mode: 4096" + NOT_A_MODE]),
            ("a boolean", dict(folder_mode=True), ["papyrodesk_shares_folder_mode: True" + NOT_A_MODE]),
            ("symbolic nonsense", dict(folder_mode="rwxrwx---"),
             ["papyrodesk_shares_folder_mode: rwxrwx---" + NOT_A_MODE]),
            ("the integer 770", dict(folder_mode=770),
             ["papyrodesk_shares_folder_mode: 770 is the number 770, the mode 01402 (a number without "
              "its leading 0 is decimal: quote it, \"0770\")" + LEAVES]),
            ("setuid", dict(folder_mode="4770"), ["papyrodesk_shares_folder_mode: 4770" + LEAVES]),
            ("sticky", dict(folder_mode="3770"), ["papyrodesk_shares_folder_mode: 3770" + LEAVES]),
            ("the number 0", dict(folder_mode=0), ["papyrodesk_shares_folder_mode: 0 is the number 0, the mode "
             "00 (a number without its leading 0 is decimal: quote it, \"00\")" + LEAVES]),
            ("the owner's bits missing", dict(folder_mode="7"), ["papyrodesk_shares_folder_mode: 7" + LEAVES]),
            ("no search for the owner", dict(folder_mode="0670"), ["papyrodesk_shares_folder_mode: 0670" + LEAVES]),
            ("no write for the owner", dict(folder_mode=0o570), ["papyrodesk_shares_folder_mode: 376" + " is the "
             "number 376, the mode 0570 (a number without its leading 0 is decimal: quote it, \"0376\")" + LEAVES]),
        ]
        for what, given, said in cases:
            with self.subTest(what):
                self.assertEqual(problems(**given), said)

    def test_every_refusal_at_once_in_order(self):
        said = problems(names=["dep"], make_folders="maybe", deb="/srv/none.deb", accounts=ACCOUNT,
                        folder_mode="4770")
        self.assertEqual([line.split(":")[0] for line in said],
                         ["unknown variable papyrodesk_shares_dep", "papyrodesk_shares_make_folders",
                          "papyrodesk_shares_deb", "papyrodesk_shares_accounts",
                          "papyrodesk_shares_folder_mode"])

    def test_what_is_taken(self):
        cases = [
            ("the defaults", {}),
            ("every name the role sets or registers",
             dict(names=[name[len(P):] for name in variables.KNOWN])),
            ("booleans as bool takes them", dict(install_samba="yes", make_folders="off", upgrade=1,
                                                 remove_package="TRUE", allow_downgrade=0)),
            ("a .deb that is there", dict(deb="/srv/p.deb", is_file=lambda path: path == "/srv/p.deb")),
            ("accounts in the service's group", dict(accounts=ACCOUNT, folder_group="docs")),
            ("no accounts in root's group", dict(accounts=[], folder_group="root")),
        ] + [("the mode %r" % (mode,), dict(folder_mode=mode)) for mode in [
            "2770", "0770", "02770", "770", "700", 0o2770, 0o770, 0o700,
            # Symbolic: the host works its bits out from the folder's.
            "u=rwx,g=rwxs,o=", "u+rwx", "a=rwX", "g=u", "u=rwx,go-w", "=rwx", "u-rwx"]]
        for what, given in cases:
            with self.subTest(what):
                self.assertEqual(problems(**given), [])

    def test_accounts_refused_before_anything_is_installed(self):
        A = "papyrodesk_shares_accounts: "
        long_name = "a" * 33

        def listed(*pairs, absent=()):
            return problems(accounts=[{"name": n, "password": p} for n, p in pairs],
                            accounts_absent=list(absent), folder_group="docs")
        cases = [
            ("names as Debian's useradd takes them", listed(("john.doe", "secret"), ("Clerk2", "secret"),
                                                            ("_scan-1", "secret"), ("a" * 32, "secret")), []),
            ("33 characters", listed((long_name, "secret")),
             [A + long_name + " is not a name useradd takes: up to 32 letters, digits, _, . and - (not "
              "first), not digits alone"]),
            ("a leading -", listed(("-rf", "secret")), [A + "-rf is not a name useradd takes: up to 32 "
                                                        "letters, digits, _, . and - (not first), not digits alone"]),
            ("digits alone", listed(("1234", "secret")), [A + "1234 is not a name useradd takes: up to 32 "
                                                          "letters, digits, _, . and - (not first), not digits alone"]),
            ("a machine account's $", listed(("scan$", "secret")), [A + "scan$ is not a name useradd takes: "
                                                                    "up to 32 letters, digits, _, . and - (not first), not digits alone"]),
            ("a name YAML reads as a number", listed((1234, "secret")), [A + "the name 1234 is not text: quote it"]),
            ("a name twice", listed(("clerk", "secret"), ("clerk", "other-one")), [A + "clerk is listed twice"]),
            ("one name to the server, in two cases", listed(("clerk", "secret"), ("Clerk", "secret")),
             [A + "clerk and Clerk are one name to the server, which compares names without regard to case"]),
            ("a name to keep and, in another case, to take off", listed(("clerk", "secret"), absent=["CLERK"]),
             ["papyrodesk_shares_accounts_absent: CLERK is also in papyrodesk_shares_accounts"]),
        ] + [
            ("the name %s" % name, listed((name, "secret")),
             [A + "%s is not a name for an account: the server reads it as another thing" % name])
            for name in ["guest", "Guest", ".", ".."]
        ] + [
            ("a name to keep and to take off", listed(("clerk", "secret"), absent=["clerk"]),
             ["papyrodesk_shares_accounts_absent: clerk is also in papyrodesk_shares_accounts"]),
            ("a name to take off that useradd would not take", listed(absent=["-x"]),
             ["papyrodesk_shares_accounts_absent: -x is not a name useradd takes: up to 32 letters, "
              "digits, _, . and - (not first), not digits alone"]),
            ("absent not a list", problems(accounts_absent="clerk"),
             ["papyrodesk_shares_accounts_absent: give a list of names"]),
        ] + [
            ("the password %r" % (password,), listed(("clerk", password)),
             [A + "the password of clerk " + why] if why else [])
            for password, why in [
                (83, "is not text (YAML reads an unquoted 0123 as a number, yes as true): quote it"),
                (True, "is not text (YAML reads an unquoted 0123 as a number, yes as true): quote it"),
                ("a\nbcdef", "holds a line feed, a carriage return or a NUL, which no client can type "
                 "(a vault string piped in keeps its last line feed)"),
                ("secret\n", "holds a line feed, a carriage return or a NUL, which no client can type "
                 "(a vault string piped in keeps its last line feed)"),
                ("sec\rret", "holds a line feed, a carriage return or a NUL, which no client can type "
                 "(a vault string piped in keeps its last line feed)"),
                ("sec\0ret", "holds a line feed, a carriage return or a NUL, which no client can type "
                 "(a vault string piped in keeps its last line feed)"),
                ("", "is shorter than 5 characters, the server's min password length"),
                ("e", "is shorter than 5 characters, the server's min password length"),
                ("four", "is shorter than 5 characters, the server's min password length"),
                ("\ud800secret", "holds half of a UTF-16 surrogate pair, which is no character a client can send"),
                # As the server counts: UTF-16 code units, two for each of these.
                ("\U0001F600" * 2, "is shorter than 5 characters, the server's min password length"),
                ("\U0001F600" * 3, None),
                ("samba", None), ("€" * 100, None), ("x" * 300, None)]]
        for what, said, want in cases:
            with self.subTest(what):
                self.assertEqual(said, want)

    def test_a_password_from_a_vault_is_taken(self):
        # As ansible-core 2.14 hands the controller a vault string: a type of its own.
        try:
            from ansible.parsing.vault import VaultLib, VaultSecret
            from ansible.parsing.yaml.objects import AnsibleVaultEncryptedUnicode
        except ImportError:
            self.skipTest("this ansible-core has no AnsibleVaultEncryptedUnicode")
        if not hasattr(AnsibleVaultEncryptedUnicode, "from_plaintext"):
            # 2.19 keeps it only as a name; the fleet's plays on such a
            # controller give the role a vault string.
            self.skipTest("this ansible-core makes no AnsibleVaultEncryptedUnicode")
        secret = VaultSecret(b"test vault")
        vaulted = AnsibleVaultEncryptedUnicode.from_plaintext("password", VaultLib([("default", secret)]), secret)
        listed = [{"name": "clerk", "password": vaulted}]
        self.assertEqual(problems(accounts=listed, folder_group="docs"), [])
        self.assertEqual(accounts.hashed(listed), [{"name": "clerk", "password": "8846F7EAEE8FB117AD06BDD830B7586C"}])

    def test_the_nt_hash_is_the_servers(self):
        # As pdbedit -w shows it; the file server test holds a longer one,
        # over two blocks and not ASCII, to the server's own.
        for password, hashed in [("password", "8846F7EAEE8FB117AD06BDD830B7586C"),
                                 ("", "31D6CFE0D16AE931B73C59D7E0C089C0")]:
            with self.subTest(password=password):
                self.assertEqual(accounts.nt_hash(password), hashed)
        self.assertEqual(accounts.hashed([{"name": "clerk", "password": "password"}]),
                         [{"name": "clerk", "password": "8846F7EAEE8FB117AD06BDD830B7586C"}])

    def test_a_password_is_held_to_the_servers_own_minimum_as_it_counts(self):
        listed = [{"name": "clerk", "password": "\U0001F600" * 3}, {"name": "scan", "password": "x" * 7}]
        for least, said in [(5, None), (6, None), (7, "clerk"), (8, "clerk, scan")]:
            with self.subTest(least=least):
                self.assertEqual(accounts.too_short(listed, least), None if said is None else
                                 "papyrodesk_shares_accounts: the password of %s is shorter than %d characters, "
                                 "the server's min password length (pdbedit -P)" % (said, least))

    def test_a_password_is_never_said(self):
        class Unread(str):
            def __eq__(self, other):
                raise AssertionError("the password was compared")
            __hash__ = str.__hash__

        said = problems(accounts=[{"name": "clerk", "password": Unread("secret")}])
        self.assertTrue(said)
        self.assertNotIn("secret", " ".join(said))


@unittest.skipIf(shutil.which("ansible") is None, "ansible is not installed")
class ActionPlugin(unittest.TestCase):
    """The plugin as Ansible runs it, in the task that calls the module. The
    host is one no connection reaches: a check that let the variables through
    would find it unreachable, not look at this machine."""

    def run_task(self, *extra):
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, ANSIBLE_HOME=home, ANSIBLE_LOCAL_TEMP=home + "/tmp",
                       ANSIBLE_COLLECTIONS_PATH=COLLECTIONS, ANSIBLE_NOCOLOR="1",
                       ANSIBLE_HOST_KEY_CHECKING="0")
            done = subprocess.run(
                ["ansible", "all", "-i", "nowhere,", "-e", "ansible_host=127.0.0.1",
                 "-e", "ansible_port=9", "-e", "ansible_connection=ssh",
                 "-m", "papyrodesk.shares.papyrodesk_shares", "-a", "stage=look sections=x"] + list(extra),
                capture_output=True, text=True, env=env, check=False, timeout=120)
        # "nowhere | FAILED! => {...}", the result as JSON
        status, _, result = done.stdout.partition(" => ")
        return status.split("|")[-1].strip(), json.loads(result)

    def test_refuses_before_it_reaches_the_host(self):
        for extra, said in [
            (["-e", '{"papyrodesk_shares_folder_mode": 770}', "-e", "papyrodesk_shares_dep=x"],
             "unknown variable papyrodesk_shares_dep: misspelled?; papyrodesk_shares_folder_mode: 770 "
             "is the number 770"),
            # Given as YAML, where an unquoted 0770 is the number 504.
            (["-e", '{"papyrodesk_shares_folder_mode": 1016}'], "papyrodesk_shares_folder_mode: 1016 is "
             "the number 1016, the mode 01770"),
        ]:
            with self.subTest(said):
                status, result = self.run_task(*extra)
                self.assertEqual(status, "FAILED!", result)
                self.assertIn(said, result["msg"])

    def test_lets_sound_variables_through_to_the_host(self):
        status, result = self.run_task("-e", '{"papyrodesk_shares_folder_mode": 504}')
        self.assertEqual(status, "UNREACHABLE!", result)


class Calls(unittest.TestCase):
    """The calls the action plugin makes on a host in one task, in their
    order, with modules that answer as the fixtures say."""

    def run_plugin(self, answers, task=None, **more):
        action = importlib.import_module("ansible_collections.papyrodesk.shares.plugins.action.papyrodesk_shares")
        plugin = action.ActionModule.__new__(action.ActionModule)
        calls = []

        def execute(module_name=None, module_args=None, task_vars=None, wrap_async=False):
            stage = "accounts" if module_name else module_args["stage"]
            calls.append((stage, module_args))
            return json.loads(json.dumps(answers.get(stage, {"changed": False})))
        shell = types.SimpleNamespace(tmpdir=None, join_path=os.path.join)
        plugin._connection = types.SimpleNamespace(_shell=shell)
        plugin._execute_module = execute
        plugin._make_tmp_path = lambda: setattr(shell, "tmpdir", "/tmp/ansible-tmp-1") or shell.tmpdir
        plugin._transfer_file = lambda source, remote: calls.append(("copy", remote))
        plugin._fixup_perms2 = lambda paths: None
        plugin._templar = types.SimpleNamespace(template=lambda value: value)
        with tempfile.NamedTemporaryFile(suffix="_1.2.0_amd64.deb") as deb:
            task_vars = dict(DEFAULTS, **{P + "deb": deb.name}, **more)
            plugin._task = types.SimpleNamespace(async_val=0, args=dict({
                "stage": "look", "sections": "x", "deb_source": deb.name, "policy": "exit 101",
                "group": "papyrodesk"}, **(task or {})))
            real_run = action.ActionBase.run
            action.ActionBase.run = lambda self, tmp=None, task_vars=None: {}
            try:
                result = plugin.run(task_vars=task_vars)
            finally:
                action.ActionBase.run = real_run
            return result, calls

    def test_an_install_from_the_deb_is_the_looks_task(self):
        look = {"changed": True, "needs_install": True, "deb_to_install": True, "missing": ["samba-common"],
                "prepared": ["placed /usr/sbin/policy-rc.d"], "warnings": ["from the look"]}
        ok = {"changed": True, "warnings": ["from the call"]}
        failed = {"failed": True, "msg": "apt-get cannot install samba-common"}
        account = {P + "accounts": ACCOUNT, P + "folder_group": "papyrodesk"}
        # what the calls answer, the variables: the calls made, and how the task ends
        short = dict(look, needs_install=False, min_password_length=50)
        # The accounts come only once the shares' call has refused nothing.
        for name, answers, more, made, ends in [
                ("installed", {"look": look, "install": ok, "shares": ok}, {},
                 ["look", "copy", "install", "shares"], {"changed": True, "needs_install": False}),
                ("with an account", {"look": look, "install": ok, "shares": ok, "accounts": ok}, account,
                 ["look", "copy", "install", "shares", "accounts"], {"changed": True}),
                ("the install fails", {"look": look, "install": failed}, account,
                 ["look", "copy", "install", "finish"], {"changed": True, "failed": True}),
                ("the shares refuse", {"look": look, "install": ok, "shares": failed}, account,
                 ["look", "copy", "install", "shares"], {"failed": True}),
                ("the accounts fail", {"look": look, "install": ok, "shares": ok, "accounts": failed}, account,
                 ["look", "copy", "install", "shares", "accounts"], {"changed": True, "failed": True}),
                ("nothing to install", {"look": {"changed": False, "needs_install": False}}, account,
                 ["look", "accounts"], {"changed": False}),
                ("a password shorter than the server's own minimum", {"look": short}, account,
                 ["look"], {"failed": True, "msg": "papyrodesk_shares_accounts: the password of clerk is "
                            "shorter than 50 characters, the server's min password length (pdbedit -P)"}),
                ("the look refuses", {"look": failed}, account, ["look"], {"failed": True})]:
            with self.subTest(name):
                result, calls = self.run_plugin(answers, **more)
                self.assertEqual([stage for stage, _ in calls], made)
                self.assertEqual({key: result.get(key) for key in ends}, ends, result)
                by_stage = dict(calls)
                if "install" in by_stage:
                    # The .deb from where the copy put it on the host.
                    self.assertTrue(by_stage["copy"].startswith("/tmp/ansible-tmp-1/"))
                    self.assertEqual(by_stage["install"]["deb_source"], by_stage["copy"])
                    self.assertEqual(by_stage["install"]["packages"], ["samba-common"])
                if "shares" in by_stage:
                    self.assertNotIn("install_runs", by_stage["shares"])
                    self.assertEqual(by_stage["shares"]["deb_source"], by_stage["copy"])
                    # Each call's warnings, in their order, each once.
                    self.assertEqual(result["warnings"], ["from the look"] + (
                        ["from the call"] if answers.get("install") is ok else []))
                # The look never gets the .deb, nor any call a password.
                self.assertNotIn("deb_source", by_stage["look"])
                self.assertNotIn("secret", json.dumps([args for _, args in calls]))


    def test_the_shares_task_after_an_install_by_name_and_its_accounts(self):
        account = {P + "accounts": ACCOUNT, P + "folder_group": "papyrodesk"}
        unchanged, changed = {"changed": False}, {"changed": True, "accounts": ["clerk"]}
        failed = {"failed": True, "msg": "cannot make the account clerk: useradd failed"}
        # the task's arguments, what the calls answer: the calls made, and how the task ends
        for name, task, answers, made, ends in [
                ("only the accounts changed", {"stage": "shares"}, {"shares": unchanged, "accounts": changed},
                 ["shares", "accounts"], {"changed": True, "accounts": ["clerk"]}),
                ("the accounts fail", {"stage": "shares"}, {"shares": unchanged, "accounts": failed},
                 ["shares", "accounts"], {"failed": True, "msg": failed["msg"]}),
                ("the install's tag only", {"stage": "shares", "shares_runs": False},
                 {"shares": unchanged, "accounts": changed}, ["shares"], {"changed": False})]:
            with self.subTest(name):
                result, calls = self.run_plugin(answers, task=dict(task, deb_source=""), **account)
                self.assertEqual([stage for stage, _ in calls], made)
                self.assertEqual({key: result.get(key) for key in ends}, ends, result)

    def test_the_deb_goes_to_the_install_only_where_the_look_wants_it(self):
        # Only samba is missing; the tool installed is the .deb's version.
        look = {"changed": True, "needs_install": True, "deb_to_install": False, "missing": ["samba"]}
        result, calls = self.run_plugin({"look": look, "install": {"changed": False}, "shares": {"changed": False}})
        self.assertEqual(dict(calls)["install"]["deb_source"], "")
        # The look placed the policy: the task changed the host, whatever the calls after it did.
        self.assertTrue(result["changed"])


class AccountsAlone(unittest.TestCase):
    """The accounts module's own action plugin, used alone: the server's min
    password length asked of the host first, and a shorter password refused
    before the module is called."""

    def run_plugin(self, said, rc=0):
        action = importlib.import_module("ansible_collections.papyrodesk.shares.plugins.action.accounts")
        plugin = action.ActionModule.__new__(action.ActionModule)
        calls = []
        plugin._low_level_execute_command = lambda cmd, sudoable=True: (
            calls.append(cmd) or {"rc": rc, "stdout": said, "stderr": ""})
        plugin._execute_module = lambda module_args=None, task_vars=None: (
            calls.append(module_args) or {"changed": True, "accounts": ["clerk"]})
        plugin._task = types.SimpleNamespace(args={"accounts": [{"name": "clerk", "password": "seven ch"}]})
        real_run = action.ActionBase.run
        action.ActionBase.run = lambda self, tmp=None, task_vars=None: {}
        try:
            return plugin.run(task_vars={}), calls
        finally:
            action.ActionBase.run = real_run

    def test_the_servers_minimum_is_asked_and_held_to(self):
        policy = 'account policy "min password length" value is: %d\n'
        for said, rc, refused in [(policy % 9, 0, True), (policy % 8, 0, False), ("", 1, False)]:
            with self.subTest(said=said, rc=rc):
                result, calls = self.run_plugin(said, rc)
                self.assertIn("pdbedit -P 'min password length'", calls[0])
                if refused:
                    self.assertEqual(result["msg"], "papyrodesk_shares_accounts: the password of clerk is "
                                     "shorter than 9 characters, the server's min password length (pdbedit -P)")
                    self.assertEqual(len(calls), 1)
                else:
                    self.assertNotIn("failed", result)
                    # The module gets the hash, and the shipped sections.
                    self.assertNotIn("seven ch", json.dumps(calls[1]))
                    self.assertIn("[Entrada]", calls[1]["sections"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
