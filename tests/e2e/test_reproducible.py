"""Two clean builds of the same sources, in different folders, give the same
release, byte for byte, so that its published checksums name it: one in a copy
of the checkout with its whole history, the other in a clone of depth 1 whose
last commit appends comments to files that the build reads."""

import subprocess
import tempfile
import unittest
from pathlib import Path

from checkout import copy_checkout, git

COMMENTS = {"CMakeLists.txt": "# A comment.\n", "launcher/game_command.h": "// A comment.\n",
            "packaging/package.py": "# A comment.\n"}


def build(folder):
    """The release that scripts/build leaves in dist/."""
    done = subprocess.run(["scripts/build"], cwd=folder, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"scripts/build failed in {folder}:\n{done.stdout}")
    return {path.name: path.read_bytes() for path in (folder / "dist").iterdir()}


def commented_shallow_clone(copy, folder):
    """A clone of depth 1 of a commit on top of copy that appends COMMENTS."""
    for name, comment in COMMENTS.items():
        with open(copy / name, "a") as file:
            file.write(comment)
    git(copy, "add", "-A")
    git(copy, "commit", "--quiet", "--message", "Comments")
    git(folder.parent, "clone", "--quiet", "--depth=1", f"file://{copy}", folder)


class Reproducible(unittest.TestCase):

    def test_two_builds_give_the_same_release(self):
        with tempfile.TemporaryDirectory() as first, tempfile.TemporaryDirectory() as second:
            copy = Path(first) / "a"
            copy_checkout(copy)
            one = build(copy)
            shallow = Path(second) / "a much longer folder name" / "sources"
            shallow.parent.mkdir()
            commented_shallow_clone(copy, shallow)
            other = build(shallow)
        self.assertEqual(sorted(one), sorted(other))
        self.assertEqual(len(one), 4, sorted(one))
        for name in one:
            self.assertEqual(one[name], other[name], name)
