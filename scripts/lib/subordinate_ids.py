"""Your subordinate ids, as the scripts' namespaces get them.

`subordinate_ids.py COUNT WHAT` fails unless your namespaces get the ids of a
range of COUNT, saying that WHAT needs them and how an administrator gives
you such a range. `unshare --map-auto` maps your first line of /etc/subuid
and of /etc/subgid alone, and all of its range but one id (measured: 65535 of
65536), so the range must become your first: the command takes away those
you have, and its range overlaps no one's.
"""

import os
import pwd
import re
import subprocess
import sys
from pathlib import Path

FILES = ("/etc/subuid", "/etc/subgid")
# Where useradd starts to give them (SUB_UID_MIN in /etc/login.defs).
FIRST = 100000


def mapped(kind):
    """How many subordinate ids a namespace of yours maps: those beside your own."""
    shown = subprocess.run(["unshare", "--map-auto", "--map-root-user", "cat", f"/proc/self/{kind}_map"],
                           capture_output=True, text=True).stdout
    return sum(int(count) for inside, _, count in (line.split() for line in shown.splitlines())
               if inside != "0")


def ranges(file):
    """(name, first, count) of each line of a file of subordinate ids, as
    unshare and usermod read it: the name as it is, so that a line with a
    leading space names no one, and each number after any leading space."""
    text = Path(file).read_text() if Path(file).exists() else ""
    for line in text.splitlines():
        fields = line.split(":")
        numbers = [re.fullmatch(r"[ \t\v\f\r]*([0-9]+)", field) for field in fields[1:]]
        if len(fields) == 3 and all(numbers):
            yield fields[0], int(numbers[0][1]), int(numbers[1][1])


def free_start(count, taken):
    """The first id from FIRST on that begins count ids, below 2^32, that
    overlap none of the taken [start, end) ranges; None if there is none."""
    first = FIRST
    for start, end in sorted(taken):
        if start >= first + count:
            break
        first = max(first, end)
    return first if first + count <= 2**32 else None


def advice(count, user):
    """The command that makes a range of count ids, of the user's own, the
    user's first. usermod takes away only the lines that name the user, so
    sed removes those that give the user's id instead, which unshare reads
    too."""
    uid = str(os.getuid())
    first = free_start(count, [(start, start + taken) for file in FILES for _, start, taken in ranges(file)])
    if first is None:
        return f"(no {count} ids from {FIRST} on are free of every range: free some in {' and '.join(FILES)})"
    by_id = [file for file in FILES if any(name == uid for name, _, _ in ranges(file))]
    removed = [f"--del-sub{file[-3:]}s {start}-{start + count - 1}"
               for file in FILES for name, start, count in ranges(file) if name == user]
    added = [f"--add-sub{file[-3:]}s {first}-{first + count - 1}" for file in FILES]
    usermod = " ".join(["usermod", *removed, *added, user])
    return f"sed -i '/^{uid}:/d' {' '.join(by_id)} && {usermod}" if by_id else usermod


def main(count, what):
    have = min(mapped("uid"), mapped("gid"))
    if have >= count - 1:
        return 0
    user = pwd.getpwuid(os.getuid()).pw_name
    print(f"error: {what} needs a range of {count} subordinate ids as your first, and your namespaces"
          f" get {have} (unshare --map-auto maps your first line of /etc/subuid and of /etc/subgid"
          f" alone). Ask an administrator to make a range of your own, which overlaps no one's, your"
          f" first, as root:\n{advice(count, user)}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), sys.argv[2]))
