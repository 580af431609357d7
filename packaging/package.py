#!/usr/bin/env python3
"""Makes the release for players in dist/: SHA256SUMS over the programs, and a
zip with the programs, the checksums and README.txt.

The zip's entries carry a fixed time stamp, so the same programs always give
the same zip.
"""

import hashlib
import sys
import zipfile
from pathlib import Path

PROGRAMS = ("Bramble_Launcher.exe", "Bramble_Launcher_Beta.exe")
STAMP = (2020, 1, 1, 0, 0, 0)


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("ascii")


def main(dist):
    sums = "".join(f"{hashlib.sha256((dist / name).read_bytes()).hexdigest()}  {name}\n"
                   for name in PROGRAMS)
    (dist / "SHA256SUMS").write_text(sums)
    entries = [(name, (dist / name).read_bytes()) for name in PROGRAMS]
    entries.append(("SHA256SUMS", sums.encode("ascii")))
    entries.append(("README.txt", crlf((Path(__file__).parent / "README.txt").read_text())))
    with zipfile.ZipFile(dist / "Bramble_Launcher.zip", "w") as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)


if __name__ == "__main__":
    main(Path(sys.argv[1]))
