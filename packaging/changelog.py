#!/usr/bin/env python3
"""The changelog, packaging/CHANGELOG.txt: the one place that names the
version being built and dates it.

Highest version first. Each entry is a line "MAJOR.MINOR.PATCH (DATE)", the
date in UTC as 2027-01-05T18:00:00Z and no earlier than the entry below it of
its line, MAJOR.MINOR, then the lines that say what changed for players, at
most 78 characters each; a blank line ends it. The top entry is the release that a build makes. Run as a
program, it checks the whole changelog and prints the top entry, or says what
is wrong with which line and fails.
"""

import calendar
import re
import sys
import time
from pathlib import Path

CHANGELOG = Path(__file__).resolve().parent / "CHANGELOG.txt"
DATE = "%Y-%m-%dT%H:%M:%SZ"
FORM = ("MAJOR.MINOR.PATCH (YYYY-MM-DDTHH:MM:SSZ), digits only, the date in UTC from 1980 to 2107"
        " (what a zip can hold), such as 1.0.2 (2027-01-05T18:00:00Z)")
# The most characters of a line for players, as the guide's own lines.
WIDTH = 78
HEAD = re.compile(r"(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*) \(([0-9-]{10}T[0-9:]{8}Z)\)")


class Malformed(Exception):
    pass


class Entry:
    """One version: the number of its first line in the changelog, its lines,
    and what they give."""

    def __init__(self, line, lines):
        self.line, self.head, self.changes = line, lines[0], lines[1:]
        match = HEAD.fullmatch(self.head)
        self.epoch = epoch_of(match.group(4)) if match else None
        if self.epoch is None:
            raise Malformed(f"line {line}, {self.head!r}, is not the start of an entry: {FORM}")
        self.number = tuple(int(part) for part in match.groups()[:3])
        self.version = self.head.split(" ")[0]
        for number, change in enumerate(self.changes, line + 1):
            if len(change) > WIDTH:
                raise Malformed(f"line {number}, {change!r}, is longer than {WIDTH} characters, the"
                                " width of the players' guide: wrap it")
            if not change.strip():
                raise Malformed(f"line {number}, {change!r}, holds only spaces: an entry ends at an"
                                " empty line")
            if HEAD.fullmatch(change):
                raise Malformed(f"line {number}, {change!r}, starts an entry with no empty line"
                                " before it")
        if not self.changes:
            raise Malformed(f"line {line}, {self.head!r}, has no lines that say what changed")

    @property
    def text(self):
        return "".join(f"{line}\n" for line in (self.head, *self.changes))


def epoch_of(date):
    """Seconds since 1970 of a date in the changelog's form, or None."""
    try:
        parsed = time.strptime(date, DATE)
    except ValueError:
        return None
    epoch = calendar.timegm(parsed)
    if time.strftime(DATE, time.gmtime(epoch)) != date or not 1980 <= parsed.tm_year <= 2107:
        return None
    return epoch


def blocks(lines):
    """The runs of lines between empty lines, each with the number of its first."""
    run = []
    for number, line in enumerate([*lines, ""], 1):
        if line:
            run.append(line)
        elif run:
            yield number - len(run), run
            run = []


def entries(text):
    """The entries of a changelog's text, newest first, each checked."""
    lines = text.split("\n")
    for number, line in enumerate(lines, 1):
        if any(character < " " or character == "\x7f" for character in line):
            raise Malformed(f"line {number}, {line!r}, holds a control character, such as the CR of"
                            " a Windows line end: the changelog's lines end with a line feed alone")
    found = [Entry(number, run) for number, run in blocks(lines)]
    if not found:
        raise Malformed(f"it has no entry: the top one names the version being built, {FORM}")
    for upper, lower in zip(found, found[1:]):
        if upper.number <= lower.number:
            raise Malformed(f"line {upper.line}, {upper.head!r}, is not above {lower.head!r} below"
                            " it: each entry's version is higher than the one below it")
    latest = {}
    for entry in reversed(found):
        lower = latest.setdefault(entry.number[:2], entry)
        if entry.epoch < lower.epoch:
            raise Malformed(f"line {entry.line}, {entry.head!r}, is dated before {lower.head!r}"
                            " below it: each entry is dated no earlier than the one below it of its"
                            " line, MAJOR.MINOR")
        latest[entry.number[:2]] = entry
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
        number = data[:error.start].count(b"\n") + 1
        line = data.split(b"\n")[number - 1].decode("utf-8", "backslashreplace")
        raise Malformed(f"line {number}, {line!r}, holds a character that is not ASCII, which the"
                        " players' guide cannot show") from error
    return entries(text)


def top(path=CHANGELOG):
    """The entry of the version being built; exits, saying why, when the
    changelog is malformed."""
    try:
        return read(path)[0]
    except Malformed as error:
        sys.exit(f"error: {path}: {error}")


if __name__ == "__main__":
    print(top().text, end="")
