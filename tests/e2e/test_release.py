"""The release for players: the zip, the guide in it and the checksums, as
packaging/package.py makes them from the built programs."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).parents[2]
PACKAGE = ROOT / "packaging" / "package.py"
VERSION = (ROOT / "packaging" / "VERSION").read_text().strip()
ZIP = f"Bramble_Launcher-{VERSION}.zip"
PUBLISHED_SUMS = f"Bramble_Launcher-{VERSION}-SHA256SUMS.txt"
GUIDE = "Bramble_Launcher_README.txt"
SUMS = "Bramble_Launcher_SHA256SUMS.txt"
PROGRAMS = {Path(os.environ[name]).name: Path(os.environ[name])
            for name in ("E2E_LAUNCHER", "E2E_BETA_LAUNCHER")}
# Time zones east and west of Greenwich, neither a whole hour from it, with the
# offset each gives. They are POSIX rules, which the C library reads without
# the tzdata files: a zone's name that a fresh machine lacks would quietly be
# UTC. A rule counts the hours west of Greenwich.
ZONES = {"XYZ-5:45": 5 * 3600 + 45 * 60, "ABC+3:30": -(3 * 3600 + 30 * 60)}


def last_commit_epoch():
    return int(subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"],
                              capture_output=True, text=True, check=True).stdout)


def zip_date(epoch):
    """A zip's date for a time: UTC, in steps of two seconds."""
    date = time.gmtime(epoch)[:6]
    return (*date[:5], date[5] - date[5] % 2)


def utc_offset(zone):
    """The offset from UTC, in seconds, that a program started in zone finds."""
    offset = "import time; print(time.localtime().tm_gmtoff)"
    return int(subprocess.run([sys.executable, "-c", offset], env={**os.environ, "TZ": zone},
                              capture_output=True, text=True, check=True).stdout)


def sha256sum(folder, *args):
    return subprocess.run(["sha256sum", *args], cwd=folder, capture_output=True, text=True,
                          check=True).stdout


class Release(unittest.TestCase):

    def package(self, **env):
        dist = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, dist)
        for name, path in PROGRAMS.items():
            shutil.copy(path, dist / name)
        environment = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        subprocess.run([sys.executable, PACKAGE, dist], env={**environment, **env}, check=True)
        return dist

    def extracted(self, dist):
        folder = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, folder)
        with zipfile.ZipFile(dist / ZIP) as archive:
            archive.extractall(folder)
        return folder

    def test_every_entry_is_named_after_the_launcher(self):
        dist = self.package()
        self.assertEqual(sorted(p.name for p in dist.iterdir()),
                         sorted([*PROGRAMS, ZIP, PUBLISHED_SUMS]))
        folder = self.extracted(dist)
        self.assertEqual(sorted(str(p.relative_to(folder)) for p in folder.rglob("*")),
                         sorted([*PROGRAMS, GUIDE, SUMS]))
        for name, path in PROGRAMS.items():
            self.assertEqual((folder / name).read_bytes(), path.read_bytes())

    def test_the_zip_and_the_guide_show_the_version(self):
        guide = (self.extracted(self.package()) / GUIDE).read_text()
        self.assertIn(f"Version {VERSION}\n", "".join(guide.splitlines(True)[:3]))
        self.assertNotIn("@VERSION@", guide)
        self.assertIn(PUBLISHED_SUMS, guide)

    def test_texts_are_ascii_with_crlf(self):
        dist = self.package()
        folder = self.extracted(dist)
        for path in (folder / GUIDE, folder / SUMS, dist / PUBLISHED_SUMS):
            with self.subTest(path.name):
                text = path.read_bytes()
                text.decode("ascii")
                self.assertTrue(text.endswith(b"\r\n"))
                self.assertNotIn(b"\n", text.replace(b"\r\n", b""), "a line that ends without CR")

    def test_checksums_verify(self):
        dist = self.package()
        sha256sum(dist, "--check", "--strict", PUBLISHED_SUMS)
        listed = [line.split()[1] for line in (dist / PUBLISHED_SUMS).read_text().splitlines()]
        self.assertEqual(sorted(listed), sorted([*PROGRAMS, ZIP]))
        folder = self.extracted(dist)
        self.assertEqual(sha256sum(folder, "--check", "--strict", SUMS).splitlines(),
                         sorted(f"{name}: OK" for name in PROGRAMS))

    def test_the_guides_linux_check_of_the_download(self):
        dist = self.package()
        for name in PROGRAMS:
            (dist / name).unlink()
        self.assertEqual(sha256sum(dist, "--ignore-missing", "-c", PUBLISHED_SUMS),
                         f"{ZIP}: OK\n")

    def test_entries_are_dated_from_the_last_commit_or_the_epoch_given(self):
        for env, epoch in (({}, last_commit_epoch()),
                           ({"SOURCE_DATE_EPOCH": "1700000001"}, 1700000001)):
            with self.subTest(env), zipfile.ZipFile(self.package(**env) / ZIP) as archive:
                self.assertEqual({info.date_time for info in archive.infolist()},
                                 {zip_date(epoch)})

    def test_every_time_zone_gives_the_same_zip(self):
        utc = self.package(TZ="UTC0")
        for zone, offset in ZONES.items():
            with self.subTest(zone):
                self.assertEqual(utc_offset(zone), offset, "the zone is not in force")
                dist = self.package(TZ=zone)
                with zipfile.ZipFile(dist / ZIP) as archive:
                    self.assertEqual({info.date_time for info in archive.infolist()},
                                     {zip_date(last_commit_epoch())})
                for name in (ZIP, PUBLISHED_SUMS):
                    self.assertEqual((dist / name).read_bytes(), (utc / name).read_bytes(), name)

    def test_the_same_programs_give_the_same_zip(self):
        first, second = self.package(), self.package()
        for name in (ZIP, PUBLISHED_SUMS):
            self.assertEqual((first / name).read_bytes(), (second / name).read_bytes(), name)

