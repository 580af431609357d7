#!/usr/bin/env python3
"""Makes the release for players in dist/, beside the two programs there:

- Bramble_Launcher-<version>.zip, the download: the programs, the players'
  guide and the programs' checksums, every entry named after the launcher, so
  that extracting it into a game folder overwrites nobody else's file;
- Bramble_Launcher-<version>-SHA256SUMS.txt, the checksums of the programs and
  of the zip, which the maintainers publish apart from the download.

The zip's entries are dated from SOURCE_DATE_EPOCH, which scripts/build sets
to the date of the last commit that changed what the release is made from, so
that a commit always gives the same zip.
"""

import hashlib
import os
import sys
import time
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
PROGRAMS = ("Bramble_Launcher.exe", "Bramble_Launcher_Beta.exe")
GUIDE = "Bramble_Launcher_README.txt"
SUMS = "Bramble_Launcher_SHA256SUMS.txt"
EARLIEST_ZIP_DATE = (1980, 1, 1, 0, 0, 0)


def version():
    return (HERE / "VERSION").read_text().strip()


def zip_name():
    return f"Bramble_Launcher-{version()}.zip"


def published_sums_name():
    return f"Bramble_Launcher-{version()}-SHA256SUMS.txt"


def release_epoch():
    """Seconds since 1970 that the release is dated at."""
    try:
        return int(os.environ["SOURCE_DATE_EPOCH"])
    except (KeyError, ValueError):
        sys.exit("package.py: SOURCE_DATE_EPOCH must hold the release's date, as scripts/build sets it")


def windows_text(text):
    """ASCII with CRLF line ends, as Notepad shows it on every Windows."""
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("ascii")


def checksums(dist, names):
    return windows_text("".join(
        f"{hashlib.sha256((dist / name).read_bytes()).hexdigest()}  {name}\n" for name in names))


def write_zip(path, entries, epoch):
    stamp = max(EARLIEST_ZIP_DATE, time.gmtime(epoch)[:6])
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)


def main(dist):
    guide = (HERE / GUIDE).read_text().replace("@VERSION@", version())
    entries = [(name, (dist / name).read_bytes()) for name in PROGRAMS]
    entries += [(GUIDE, windows_text(guide)), (SUMS, checksums(dist, PROGRAMS))]
    write_zip(dist / zip_name(), entries, release_epoch())
    (dist / published_sums_name()).write_bytes(checksums(dist, (*PROGRAMS, zip_name())))


if __name__ == "__main__":
    main(Path(sys.argv[1]))
