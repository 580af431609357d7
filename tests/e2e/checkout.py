"""The checkout under test: the shared functions of its scripts, and copies of
it for tests that change it."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).parents[2]
sys.path.insert(0, str(ROOT / "packaging"))
import release  # noqa: E402


def in_common(line, folder=ROOT, **options):
    """Runs a line of bash after the common.sh of a checkout, as its scripts do."""
    return subprocess.run(["bash", "-c", f"source scripts/lib/common.sh && {line}"], cwd=folder,
                          capture_output=True, text=True, **options)


def copy_checkout(target):
    """Copies this checkout to target, its history included, without what it
    built. The repository of a worktree is shared with the others, so the copy
    of one has a repository of its own, cloned from it."""
    worktree = (ROOT / ".git").is_file()
    shutil.copytree(ROOT, target, symlinks=True, ignore=lambda parent, names: [
        name for name in names if Path(parent) == ROOT
        and name in ("build", "dist", *((".git",) if worktree else ()))])
    if worktree:
        git(target, "clone", "--quiet", "--bare", ROOT, ".git")
        git(target, "config", "core.bare", "false")
        git(target, "reset", "--quiet")


# Whoever commits in the tests' copies of the checkout.
AUTHOR = {"GIT_AUTHOR_NAME": "Test", "GIT_AUTHOR_EMAIL": "test@example.invalid",
          "GIT_COMMITTER_NAME": "Test", "GIT_COMMITTER_EMAIL": "test@example.invalid"}


def git(folder, *args):
    """release.py's git, run in folder as the tests' author."""
    return release.git(folder, *map(str, args), env={**os.environ, **AUTHOR})
