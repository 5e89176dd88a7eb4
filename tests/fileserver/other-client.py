#!/usr/bin/python3
"""The shares through an SMB client that is not Samba's own (impacket).

Usage: other-client.py PORT SHARE...
       other-client.py --account NAME PASSWORD PORT SHARE...

Against a server on 127.0.0.1:PORT, over SMB 2.0.2, 2.1 and 3.0, as a guest
(a user the server does not know, without a password) and anonymously (no
user at all): the share list names every SHARE, and in each a file is put,
listed, got back byte for byte and deleted. Then a client that requires
signing, as recent Windows clients do by default, logs in as a guest and
must be refused at every share: a guest session has no key to sign with.

With --account, the client requires signing over each dialect and logs in
with that account instead: in each share it puts, lists, gets back and
deletes a file.

Prints one line per failure, then what it did; exit status 0 when there is
no failure.
"""

import io
import os
import sys

from impacket import smb3structs
from impacket.smbconnection import SessionError, SMBConnection
from impacket.nt_errors import STATUS_ACCESS_DENIED

DIALECTS = {
    "SMB 2.0.2": smb3structs.SMB2_DIALECT_002,
    "SMB 2.1": smb3structs.SMB2_DIALECT_21,
    "SMB 3.0": smb3structs.SMB2_DIALECT_30,
}
LOGINS = {"a guest": "guest", "anonymously": ""}
NAME = "other-client-probe.bin"

failures = []
done = {"round trips": 0, "refusals": 0}


def connect(port, dialect):
    return SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port,
                         preferredDialect=dialect, timeout=20)


def names_in(conn, share):
    return {entry.get_longname() for entry in conn.listPath(share, "*")}


def round_trip(conn, share, payload, where):
    conn.putFile(share, NAME, io.BytesIO(payload).read)
    if NAME not in names_in(conn, share):
        failures.append(f"{where}: the file put in {share} is not listed there")
    back = io.BytesIO()
    conn.getFile(share, NAME, back.write)
    if back.getvalue() != payload:
        failures.append(f"{where}: what came back from {share} differs from what was put")
    conn.deleteFile(share, NAME)
    if NAME in names_in(conn, share):
        failures.append(f"{where}: the file deleted in {share} is still listed")
    done["round trips"] += 1


def as_client(port, shares, payload):
    for dialect_name, dialect in DIALECTS.items():
        for login_name, user in LOGINS.items():
            where = f"{dialect_name}, {login_name}"
            try:
                conn = connect(port, dialect)
                conn.login(user, "")
                if conn.getDialect() != dialect:
                    failures.append(f"{where}: the server spoke dialect {conn.getDialect():#x}")
                listed = {share["shi1_netname"][:-1] for share in conn.listShares()}
                for share in shares:
                    if share not in listed:
                        failures.append(f"{where}: the share list lacks {share}: {sorted(listed)}")
                        continue
                    round_trip(conn, share, payload, where)
                conn.logoff()
            except (SessionError, OSError) as error:
                failures.append(f"{where}: {error}")


def signing_required(port, shares):
    conn = connect(port, smb3structs.SMB2_DIALECT_30)
    # As a client whose policy requires signing: it signs every request of the
    # session, with a key that a guest's logon never agreed on.
    conn._SMBConnection._Connection["RequireSigning"] = True
    conn.login("guest", "")
    for share in shares:
        try:
            conn.connectTree(share)
            failures.append(f"a guest that requires signing reached {share}")
        except SessionError as error:
            if error.getErrorCode() != STATUS_ACCESS_DENIED:
                failures.append(f"a guest that requires signing, at {share}: {error}")
            else:
                done["refusals"] += 1


def as_account(name, password, port, shares, payload):
    for dialect_name, dialect in DIALECTS.items():
        where = f"{dialect_name}, {name} requiring signing"
        try:
            conn = connect(port, dialect)
            conn._SMBConnection._Connection["RequireSigning"] = True
            conn.login(name, password)
            for share in shares:
                round_trip(conn, share, payload, where)
            conn.logoff()
        except (SessionError, OSError) as error:
            failures.append(f"{where}: {error}")


def main():
    payload = os.urandom(65536)
    if sys.argv[1] == "--account":
        name, password, port, shares = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:]
        as_account(name, password, port, shares, payload)
        for failure in failures:
            print(failure)
        print(f"{done['round trips']} round trips as {name}, signing")
        return 1 if failures else 0
    port, shares = int(sys.argv[1]), sys.argv[2:]
    as_client(port, shares, payload)
    try:
        signing_required(port, shares)
    except (SessionError, OSError) as error:
        failures.append(f"a guest that requires signing: {error}")
    for failure in failures:
        print(failure)
    print(f"{done['round trips']} round trips, {done['refusals']} refusals of a signing guest")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
