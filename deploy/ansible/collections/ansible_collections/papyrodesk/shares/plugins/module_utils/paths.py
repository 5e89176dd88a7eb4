# -*- coding: utf-8 -*-
# Copyright (c) 2026 papyrodesk-shares developers
# SPDX-License-Identifier: ISC
"""Where the role's module finds and keeps things on the host. The tests point
these at scratch files, so every unit reads them from here as it runs."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

CONF = "/etc/samba/smb.conf"
TOOL = "/usr/sbin/papyrodesk-shares"
PREVIEW = "/usr/bin/papyrodesk-shares-preview"
TOOL_PACKAGE = "papyrodesk-shares"
# Two plays at once take turns here.
LOCK = "/run/lock/papyrodesk-shares-role.lock"
POLICY = "/usr/sbin/policy-rc.d"
# The accounts' own settings in the four shares, a file each.
ACCOUNT_SETTINGS = "/etc/samba/papyrodesk-shares"
# The .deb copied to the host, kept while it is the one installed.
CACHE = "/var/cache/papyrodesk-shares"
DPKG_LOCKS = ["/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"]
# dpkg's journal: what an interrupted dpkg left to fold in.
DPKG_UPDATES = "/var/lib/dpkg/updates"
# What tells when the package lists were last refreshed, as ansible.builtin.apt
# reads it, and how long they are good for, in seconds.
APT_STAMPS = ["/var/lib/apt/periodic/update-success-stamp", "/var/lib/apt/lists"]
LISTS_VALID = 3600
# How long the end of an install waits for dpkg to be idle, in seconds.
DPKG_WAIT = 300
