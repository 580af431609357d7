#!/usr/bin/env python3
"""The changelog, packaging/CHANGELOG.txt: the one place that names the
version being built and dates it.

Newest entry first. Each entry is a line "MAJOR.MINOR.PATCH (DATE)", the date
in UTC as 2027-01-05T18:00:00Z, then the lines that say what changed for
players; a blank line ends it. The top entry is the release that a build
makes. Run as a program, it checks the whole changelog and prints the top
entry's first line, or says what is wrong with which line and fails.
"""

import calendar
import re
import sys
import time
from pathlib import Path

CHANGELOG = Path(__file__).resolve().parent / "CHANGELOG.txt"
FORM = "MAJOR.MINOR.PATCH (YYYY-MM-DDTHH:MM:SSZ), digits only, such as 1.0.2 (2027-01-05T18:00:00Z)"
HEAD = re.compile(r"(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*) \(([0-9-]{10}T[0-9:]{8}Z)\)")


class Entry:
    """One version: its first line, its number, its date and what changed."""

    def __init__(self, head, number, epoch, changes):
        self.head, self.number, self.epoch, self.changes = head, number, epoch, changes

    @property
    def version(self):
        return self.head.split(" ")[0]


class Malformed(Exception):
    pass


def epoch_of(date):
    """Seconds since 1970 of a date in the changelog's form, or None."""
    try:
        return calendar.timegm(time.strptime(date, "%Y-%m-%dT%H:%M:%SZ"))
    except ValueError:
        return None


def parse_head(number, line):
    match = HEAD.fullmatch(line)
    epoch = epoch_of(match.group(4)) if match else None
    if epoch is None:
        raise Malformed(f"line {number}, {line!r}, is not the start of an entry: {FORM}")
    return tuple(int(part) for part in match.groups()[:3]), epoch


def entries(text):
    """The entries of a changelog's text, newest first, each checked."""
    found = []
    lines = text.split("\n")
    number = 0
    while number < len(lines):
        if lines[number] == "":
            number += 1
            continue
        head = lines[number]
        version, epoch = parse_head(number + 1, head)
        if found and version >= found[-1].number:
            raise Malformed(f"line {number + 1}, {head!r}, is not below {found[-1].head!r} above it:"
                            " each entry's version is lower than the one above it")
        changes = []
        number += 1
        while number < len(lines) and lines[number] != "":
            changes.append(lines[number])
            number += 1
        if not changes:
            raise Malformed(f"line {number}, {head!r}, has no lines that say what changed")
        found.append(Entry(head, version, epoch, changes))
    if not found:
        raise Malformed(f"it has no entry: the top one names the version being built, {FORM}")
    return found


def read(path=CHANGELOG):
    """The checked entries of the changelog at path."""
    try:
        data = path.read_bytes()
    except OSError as error:
        raise Malformed(f"it cannot be read: {error.strerror}") from error
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError as error:
        line = data[:error.start].count(b"\n") + 1
        raise Malformed(f"line {line} holds a character that is not ASCII, which the players' guide"
                        " cannot show") from error
    return entries(text)


def top(path=CHANGELOG):
    """The entry of the version being built; exits, saying why, when the
    changelog is malformed."""
    try:
        return read(path)[0]
    except Malformed as error:
        sys.exit(f"error: {path}: {error}")


if __name__ == "__main__":
    print(top().head)
