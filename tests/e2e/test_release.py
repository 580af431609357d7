"""The release for players: the programs, their checksums and the zip."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

PACKAGE = Path(__file__).parents[2] / "packaging" / "package.py"
PROGRAMS = {Path(os.environ[name]).name: Path(os.environ[name])
            for name in ("E2E_LAUNCHER", "E2E_BETA_LAUNCHER")}


class Release(unittest.TestCase):

    def package(self):
        dist = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, dist)
        for name, path in PROGRAMS.items():
            shutil.copy(path, dist / name)
        subprocess.run([sys.executable, PACKAGE, dist], check=True)
        return dist

    def test_checksums_verify(self):
        dist = self.package()
        subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=dist, check=True,
                       capture_output=True)
        listed = [line.split()[1] for line in (dist / "SHA256SUMS").read_text().splitlines()]
        self.assertEqual(sorted(listed), sorted(PROGRAMS))

    def test_the_zip_holds_the_programs_and_the_players_text(self):
        dist = self.package()
        with zipfile.ZipFile(dist / "Bramble_Launcher.zip") as archive:
            self.assertEqual(sorted(archive.namelist()),
                             sorted([*PROGRAMS, "SHA256SUMS", "README.txt"]))
            for name, path in PROGRAMS.items():
                self.assertEqual(archive.read(name), path.read_bytes())
            guide = archive.read("README.txt")
            self.assertIn(b"\r\n", guide)
            self.assertNotIn(b"\n", guide.replace(b"\r\n", b""), "a line that ends without CR")

    def test_the_same_programs_give_the_same_zip(self):
        first, second = self.package(), self.package()
        self.assertEqual((first / "Bramble_Launcher.zip").read_bytes(),
                         (second / "Bramble_Launcher.zip").read_bytes())
