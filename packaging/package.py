#!/usr/bin/env python3
"""Makes the release for players in dist/, beside the two programs there:

- Bramble_Launcher-<version>.zip, the download: the programs, the players'
  guide and the programs' checksums, every entry named after the launcher, so
  that extracting it into a game folder overwrites nobody else's file;
- Bramble_Launcher-<version>-SHA256SUMS.txt, the checksums of the programs and
  of the zip, which the maintainers publish apart from the download.

The version, the date of the zip's entries and what the guide says is new
come from the top entry of the changelog, so that the same sources always give
the same zip.
"""

import hashlib
import sys
import time
import zipfile
from pathlib import Path

import changelog

HERE = Path(__file__).resolve().parent
PROGRAMS = ("Bramble_Launcher.exe", "Bramble_Launcher_Beta.exe")
GUIDE = "Bramble_Launcher_README.txt"
SUMS = "Bramble_Launcher_SHA256SUMS.txt"


def windows_text(text):
    """ASCII with CRLF line ends, as Notepad shows it on every Windows."""
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("ascii")


def checksums(folder, names=None):
    """The checksums of the named files of folder, or of all its files, as
    sha256sum lists them."""
    folder = Path(folder)
    names = sorted(path.name for path in folder.iterdir()) if names is None else names
    return "".join(f"{hashlib.sha256((folder / name).read_bytes()).hexdigest()}  {name}\n"
                   for name in names)


def write_zip(path, entries, epoch):
    stamp = time.gmtime(epoch)[:6]
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)


def main(dist):
    entry = changelog.top()
    guide = (HERE / GUIDE).read_text().replace("@VERSION@", entry.version)
    guide = guide.replace("@CHANGES@\n", "".join(f"{line}\n" for line in entry.changes))
    zip_name = f"Bramble_Launcher-{entry.version}.zip"
    entries = [(name, (dist / name).read_bytes()) for name in PROGRAMS]
    entries += [(GUIDE, windows_text(guide)), (SUMS, windows_text(checksums(dist, PROGRAMS)))]
    write_zip(dist / zip_name, entries, entry.epoch)
    published_sums = f"Bramble_Launcher-{entry.version}-SHA256SUMS.txt"
    (dist / published_sums).write_bytes(windows_text(checksums(dist, (*PROGRAMS, zip_name))))


if __name__ == "__main__":
    main(Path(sys.argv[1]))
