"""Two clean builds of the same sources, in different folders, give the same
programs, so that SHA256SUMS names a release."""

import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCES = Path(__file__).parents[2]
PROGRAMS = ("Bramble_Launcher.exe", "Bramble_Launcher_Beta.exe")


def build(folder):
    shutil.copytree(SOURCES, folder, ignore=shutil.ignore_patterns(".git", "build", "dist"))
    for step in (["cmake", "--preset", "windows"],
                 ["cmake", "--build", "--preset", "windows", "--parallel", "8", "--target",
                  "Bramble_Launcher", "Bramble_Launcher_Beta"]):
        subprocess.run(step, cwd=folder, check=True, capture_output=True)
    return {name: (folder / "build" / "windows" / name).read_bytes() for name in PROGRAMS}


class Reproducible(unittest.TestCase):

    def test_two_builds_give_the_same_programs(self):
        with tempfile.TemporaryDirectory() as first, tempfile.TemporaryDirectory() as second:
            one = build(Path(first) / "a")
            other = build(Path(second) / "a much longer folder name" / "sources")
        for name in PROGRAMS:
            self.assertEqual(one[name], other[name], name)
