# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
"""The bytes the tool appends, the shares they declare, and copies of them
in a configuration's bytes: whole, unfinished at the end, or the rest of
one another writer wrote over."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import re

from ansible_collections.papyrodesk.shares.plugins.module_utils import paths


class Sections:
    """The bytes that the tool appends, and the shares they declare: each
    share's name, and its parameters as the dump shows them."""

    def __init__(self, text):
        self.data = text.encode()
        self.shares = []
        for line in text.splitlines():
            header = re.match(r"^\s*\[(.*)\]\s*$", line)
            parameter = re.match(r"^\s*(\S.*?)\s*=\s*(.*?)\s*$", line)
            if header:
                self.shares.append((header.group(1), {}))
            elif parameter and self.shares:
                self.shares[-1][1][parameter.group(1).lower()] = parameter.group(2)

    @property
    def names(self):
        return [name for name, _ in self.shares]

    @property
    def folders(self):
        return [parameters["path"] for _, parameters in self.shares]

    @property
    def blocks(self):
        """Each share's section as the tool appends it: its header line and the
        lines up to the next header."""
        starts = [match.start() for match in re.finditer(rb"^\[", self.data, re.M)]
        return [self.data[a:b] for a, b in zip(starts, starts[1:] + [len(self.data)])]


def unfinished_length(sections, appended):
    """How many bytes of a copy at the end a run finishes, as its preview
    says: it then appends only the rest of that copy."""
    if appended and len(appended) < len(sections.data) and sections.data.endswith(appended):
        return len(sections.data) - len(appended)
    return 0


def without_copies(sections, data, unfinished):
    """The bytes with each of the four sections that is the tool's byte for
    byte and starts a line taken out, wherever it is (a whole copy is four of
    them), and the unfinished copy at the end."""
    data = data[:len(data) - unfinished]
    for block in sections.blocks:
        kept, at = [], 0
        while True:
            found = data.find(block, at)
            while found > 0 and data[found - 1:found] != b"\n":
                found = data.find(block, found + 1)
            if found < 0:
                kept.append(data[at:])
                break
            kept.append(data[at:found])
            at = found + len(block)
        data = b"".join(kept)
    return data


def header_line(block):
    return block[:block.index(b"\n") + 1]


def remnants(sections, data):
    """The rests of copies that another writer wrote over the first bytes of,
    as a run leaves them when a writer that takes no lock cuts the file and
    writes it anew as the run appends: the last bytes of one of the four
    sections, each section after it whole, to the copy's end. Each as
    (start, end, joined): joined where the rest starts inside a line of the
    writer's, so that its bytes cannot be told from that line's."""
    found = []
    blocks = sections.blocks
    offset = 0
    for before, block in zip(blocks, blocks[1:]):
        offset += len(before)
        rest = sections.data[offset:]
        at = data.find(block)
        while at >= 0:
            whole_before = data[:at].endswith(before) and \
                (at == len(before) or data[at - len(before) - 1:at - len(before)] == b"\n")
            if (at == 0 or data[at - 1:at] == b"\n") and not whole_before and \
                    data[at:at + len(rest)] == rest:
                common = 0
                while common < len(before) and common < at and \
                        data[at - common - 1] == before[-common - 1]:
                    common += 1
                start = at - common
                # The line feed a writer ends its file with reads as the one
                # that ends a line of the section.
                if data[start:start + 1] == b"\n" and start > 0 and data[start - 1:start] != b"\n":
                    start += 1
                # Its own section, edited, is no rest: the header that the bytes
                # before it come under is that section's.
                headers = [match for match in re.finditer(rb"^[ \t]*\[[^\n]*$", data[:start], re.M)]
                own = headers and data[headers[-1].start():].lstrip(b" \t").startswith(
                    header_line(before).strip())
                # The whole section before it, after other bytes on its line,
                # is one commented out or edited there, not a rest.
                if 0 < common < len(before) and not own:
                    found.append((start, at + len(rest), start > 0 and data[start - 1:start] != b"\n"))
            at = data.find(block, at + 1)
    return sorted(found)


def why_still_served(name, data):
    """Why a share of the four is still served once the tool's sections are
    out of the file of these bytes."""
    header = re.compile(rb"^[ \t]*\[[ \t]*" + re.escape(name.encode()) + rb"[ \t]*\][ \t]*$",
                        re.M | re.I)
    if header.search(data):
        return "[%s] in %s is not the tool's section byte for byte (edited, or the " \
            "administrator's own share of that name)" % (name, paths.CONF)
    return "[%s] is not in %s itself: a file that include = names, or the registry, " \
        "declares it" % (name, paths.CONF)


def others(config, sections):
    """Every section but the four, as the server reads them, but for the names
    of included files: testparm lists [global]'s in every section, and the
    removal takes the accounts' include line off with the shares."""
    names = {name.lower() for name in sections.names}
    return {name: {key: value for key, value in section.items() if key != "include"}
            for name, section in (config or {}).items() if name not in names}
