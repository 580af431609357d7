"""The recorded toolchain: a build stops at once with a message that says what
is wrong and what to do, and builds nothing, when it cannot be sure to build
with exactly that toolchain."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).parents[2]
LOCK = ROOT / "cmake" / "toolchain.lock"
COMMON = ROOT / "scripts" / "lib" / "common.sh"
# What scripts/build runs before it reaches for root, and no sudo.
TOOLS = ("awk", "bash", "basename", "cut", "dirname", "dpkg-query", "grep", "id", "sed",
         "sha256sum", "sort")


def run(command, **options):
    return subprocess.run(command, cwd=ROOT, capture_output=True, text=True, **options)


def in_common(line, **options):
    """Runs a line of bash after common.sh, as the scripts do."""
    return run(["bash", "-c", f'source "{COMMON}" && {line}'], **options)


def scratch():
    folder = Path(tempfile.mkdtemp())
    folder.chmod(0o755)
    return folder


class Toolchain(unittest.TestCase):

    def setUp(self):
        self.folder = scratch()
        self.addCleanup(shutil.rmtree, self.folder)

    def lock_with(self, changes):
        """The recorded lock, with some of its lines replaced or added."""
        lines = dict(line.split(" ", 1) for line in LOCK.read_text().splitlines()
                     if line and not line.startswith("#"))
        lines.update(changes)
        lock = self.folder / "toolchain.lock"
        lock.write_text("".join(f"{name} {value}\n" for name, value in lines.items()))
        return lock

    def test_a_toolchain_that_differs_from_the_record(self):
        root = in_common('echo "$TOOLCHAIN"').stdout.strip()
        self.assertEqual(in_common(f'check_toolchain "{root}" "{LOCK}"').returncode, 0)
        for changes, named in (
            ({"cmake": "3.25.1-2"}, "  cmake: 3.25.1-1, where the record says 3.25.1-2"),
            ({"g++-mingw-w64-i686-posix": "12.2.0-14+deb12u1+25.2+b1"},
             "  g++-mingw-w64-i686-posix: missing, where the record says 12.2.0"),
            ({"suite": "trixie"}, "  suite: bookworm, where the record says trixie"),
        ):
            with self.subTest(named):
                lock = self.lock_with(changes)
                done = in_common(f'check_toolchain "{root}" "{lock}"')
                self.assertEqual(done.returncode, 1)
                self.assertIn(f"error: the toolchain in {root} is not the one that {lock} records",
                              done.stderr)
                self.assertIn(named, done.stderr)
                self.assertIn(f"Remove {root}, and the next build makes it anew.", done.stderr)
                self.assertEqual(done.stderr.count("\n  "), 1, done.stderr)

    def test_neither_root_nor_sudo(self):
        path = self.folder / "bin"
        path.mkdir()
        for tool in TOOLS:
            (path / tool).symlink_to(shutil.which(tool))
        user = [] if os.geteuid() else [shutil.which("setpriv"), "--reuid=nobody", "--regid=nogroup",
                                        "--clear-groups"]
        done = run([*user, "scripts/build"], env={"PATH": str(path)})
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr, r"^error: build needs root for (make|enter)-toolchain, and"
                         r" sudo is not installed: run it as root, or install sudo and allow"
                         r" yourself to use it\n$")

    @unittest.skipUnless(os.geteuid() == 0, "a machine without network needs root")
    def test_no_network_at_the_first_build(self):
        cache = self.folder / "cache"
        done = run(["unshare", "--net", "scripts/build"], env={**os.environ, "BRAMBLE_CACHE": cache},
                   timeout=120)
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stderr.endswith(
            "error: could not reach Debian's archive. The first build downloads the toolchain:"
            " connect this machine to the network and build again.\n"), done.stderr)
        self.assertEqual(sorted(path.name for path in cache.glob("toolchain-*")
                                if path.suffix not in (".lock", ".log")), [])
