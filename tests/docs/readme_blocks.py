#!/usr/bin/python3
"""Every shell block of the READMEs is one that a test runs as written, or
is said to be an illustration in the lines just before it: a block added or
changed without either fails here. The blocks that run, and what runs them:

  tools/setup-and-run, tools/test-all   tools/fresh-machine (test, run)
  the role on the server itself         tests/server/on-this-server.sh, by
                                        tools/fresh-machine RELEASE server

Usage: readme_blocks.py SOURCE_DIR
Exit status: 0 passed, 1 failed."""

import re
import sys

SOURCE = sys.argv[1]
COLLECTION = "deploy/ansible/collections/ansible_collections/papyrodesk/shares/"
READMES = ["README.md", COLLECTION + "README.md", COLLECTION + "roles/papyrodesk_shares/README.md"]

# Each block that runs, as the README has it, and the script that runs it.
RUN = {
    "# builds the program and declares the shares on this machine\n"
    "tools/setup-and-run\n": "tools/fresh-machine",
    "tools/test-all\n": "tools/fresh-machine",
    "# the vault file, typed in $EDITOR (vi unless set: a minbase has none, install one); then what a run would "
    "change, and the run\n"
    "apt-get update && apt-get install --no-install-recommends ansible-core && ansible-vault create /root/accounts.yml\n"
    "tools/on-this-server --check --diff -e @/root/accounts.yml --ask-vault-pass\n"
    "tools/on-this-server -e @/root/accounts.yml --ask-vault-pass\n": "tests/server/on-this-server.sh",
}

failures = []
for readme in READMES:
    lines = open("%s/%s" % (SOURCE, readme), encoding="utf-8").read().splitlines()
    for number, line in enumerate(lines):
        if not re.match(r"^\s*```(sh|bash|console)\s*$", line):
            continue
        indent = len(line) - len(line.lstrip())
        end = next(i for i in range(number + 1, len(lines)) if lines[i].strip() == "```")
        block = "".join(text[indent:] + "\n" for text in lines[number + 1:end])
        # The test suite's own block carries its timing in its comment.
        key = block if block in RUN else block.split("\n", 1)[1] if block.startswith("# the whole test suite") \
            else block
        before = " ".join(lines[max(0, number - 4):number])
        if key not in RUN and "illustration" not in before:
            failures.append("%s:%d: a shell block that no test runs and that is not said to be an "
                            "illustration:\n%s" % (readme, number + 1, block))
for failure in failures:
    print("readme_blocks: FAILED: " + failure)
sys.exit(1 if failures else 0)
