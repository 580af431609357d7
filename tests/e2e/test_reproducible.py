"""Two clean builds of the same commit, in different folders, give the same
release, byte for byte, so that its published checksums name it."""

import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCES = Path(__file__).parents[2]


def build(folder):
    """The release that scripts/build leaves in dist/, built in a copy of the
    sources with their history."""
    shutil.copytree(SOURCES, folder, ignore=lambda parent, names: [
        name for name in names if Path(parent) == SOURCES and name in ("build", "dist")])
    done = subprocess.run(["scripts/build"], cwd=folder, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"scripts/build failed in {folder}:\n{done.stdout}")
    return {path.name: path.read_bytes() for path in (folder / "dist").iterdir()}


class Reproducible(unittest.TestCase):

    def test_two_builds_give_the_same_release(self):
        with tempfile.TemporaryDirectory() as first, tempfile.TemporaryDirectory() as second:
            one = build(Path(first) / "a")
            other = build(Path(second) / "a much longer folder name" / "sources")
        self.assertEqual(sorted(one), sorted(other))
        self.assertEqual(len(one), 4, sorted(one))
        for name in one:
            self.assertEqual(one[name], other[name], name)
