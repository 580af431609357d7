"""The release for players: the zip, the guide in it and the checksums, as
packaging/package.py makes them from the built programs, and the date that
scripts/build gives them."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

from checkout import ROOT, copy_checkout, in_common

PACKAGE = ROOT / "packaging" / "package.py"
VERSION = (ROOT / "packaging" / "VERSION").read_text().strip()
RECORD = ROOT / "packaging" / "releases" / f"{VERSION}.txt"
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


def release_epoch(folder=ROOT):
    """The date that scripts/build gives the release of a checkout."""
    return int(in_common("release_epoch", folder, check=True).stdout)


def git(folder, *args, **env):
    return subprocess.run(["git", *args], cwd=folder, check=True, capture_output=True, text=True,
                          env={**os.environ, **AUTHOR, **env}).stdout


def refusal(folder, env):
    """scripts/release in a checkout, which should refuse at once: a release
    that goes on is ended, with every process it started."""
    release = subprocess.Popen(["scripts/release"], cwd=folder, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = release.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(release.pid, signal.SIGKILL)
        stdout, stderr = release.communicate()
    return subprocess.CompletedProcess(release.args, release.returncode, stdout, stderr)


# Whoever commits in the tests' copies of the checkout.
AUTHOR = {"GIT_AUTHOR_NAME": "Test", "GIT_AUTHOR_EMAIL": "test@example.invalid",
          "GIT_COMMITTER_NAME": "Test", "GIT_COMMITTER_EMAIL": "test@example.invalid"}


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
        """The release of the built programs, dated as scripts/build dates it
        unless env says otherwise."""
        dist = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, dist)
        for name, path in PROGRAMS.items():
            shutil.copy(path, dist / name)
        environment = {**os.environ, "SOURCE_DATE_EPOCH": str(release_epoch()), **env}
        subprocess.run([sys.executable, PACKAGE, dist], env=environment, check=True)
        return dist

    def copy_of_the_checkout(self):
        """A copy of this checkout, with its history and all of it committed."""
        folder = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, folder)
        copy = folder / "src"
        copy_checkout(copy)
        git(copy, "add", "-A")
        git(copy, "commit", "--quiet", "--allow-empty", "--message", "The checkout as it is")
        return copy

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

    def test_entries_are_dated_from_the_release_or_the_epoch_given(self):
        for env, epoch in (({}, release_epoch()),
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
                                     {zip_date(release_epoch())})
                for name in (ZIP, PUBLISHED_SUMS):
                    self.assertEqual((dist / name).read_bytes(), (utc / name).read_bytes(), name)

    def test_the_same_programs_give_the_same_zip(self):
        first, second = self.package(), self.package()
        for name in (ZIP, PUBLISHED_SUMS):
            self.assertEqual((first / name).read_bytes(), (second / name).read_bytes(), name)

    def test_the_release_is_dated_from_the_last_commit_that_changed_what_it_is_made_from(self):
        copy = self.copy_of_the_checkout()
        date = release_epoch(copy)
        when = int(git(copy, "log", "-1", "--format=%ct"))
        for path, made_from in (
            ("tests/e2e/test_console.py", False),
            ("launcher/launch_sequence_test.cc", False),
            ("README.md", False),
            ("scripts/build", False),
            ("packaging/releases/0.0.0.txt", False),
            ("packaging/Bramble_Launcher_README.txt", True),
            ("launcher/launch_sequence.cc", True),
            ("cmake/toolchain.lock", True),
        ):
            with self.subTest(path):
                when += 1000
                (copy / path).parent.mkdir(parents=True, exist_ok=True)
                with open(copy / path, "a") as file:
                    file.write("\n")
                git(copy, "add", "-A")
                git(copy, "commit", "--quiet", "--message", f"Change {path}",
                    GIT_AUTHOR_DATE=f"@{when} +0000", GIT_COMMITTER_DATE=f"@{when} +0000")
                date = when if made_from else date
                self.assertEqual(release_epoch(copy), date)
        # The last commit changed what the release is made from: a clone must
        # hold its parent too.
        for depth, dated in ((1, False), (2, True)):
            with self.subTest(depth=depth):
                shallow = copy.parent / f"depth {depth}"
                git(copy.parent, "clone", "--quiet", f"--depth={depth}", f"file://{copy}", shallow)
                done = in_common("release_epoch", shallow)
                if dated:
                    self.assertEqual(int(done.stdout), date, done.stderr)
                else:
                    self.assertEqual(done.returncode, 1)
                    self.assertIn("error: this clone is too shallow to date the release", done.stderr)

    def test_a_released_version_builds_its_recorded_files(self):
        """The release that scripts/build left in dist/, once the version is
        recorded as released."""
        if not RECORD.exists():
            self.skipTest(f"{VERSION} has no record: it is not released")
        differences = in_common(f'release_differences "{RECORD}" dist', check=True).stdout
        if differences:
            self.fail(f"dist/ is not the release {VERSION} that {RECORD} records:\n{differences}A"
                      " released version names one set of bytes: raise packaging/VERSION with any"
                      " change to what the release is made from.")

    def test_the_comparison_with_a_record(self):
        dist = self.package()
        record = dist.parent / "record.txt"
        recorded = sha256sum(dist, *sorted(path.name for path in dist.iterdir()))
        record.write_text(f"version {VERSION}\ncommit {'0' * 40}\n\n{recorded}\nbinutils 2.40 amd64\n")
        self.addCleanup(record.unlink)
        differences = lambda: in_common(f'release_differences "{record}" "{dist}"', check=True).stdout
        self.assertEqual(differences(), "")
        for change, listed in (
            (lambda: (dist / ZIP).write_bytes(b"other"), f"  {ZIP}: other bytes\n"),
            (lambda: (dist / PUBLISHED_SUMS).unlink(), f"  {PUBLISHED_SUMS}: missing\n"),
            (lambda: (dist / "extra.txt").write_text("x"), "  extra.txt: not in the record\n"),
        ):
            with self.subTest(listed.strip()):
                change()
                self.assertIn(listed, differences())
        self.assertEqual(differences().count("\n"), 3)

    def test_what_scripts_release_refuses_before_it_builds_anything(self):
        copy = self.copy_of_the_checkout()
        (copy / "packaging" / "VERSION").write_text("0.0.1\n")
        git(copy, "commit", "--quiet", "--all", "--message", "Version 0.0.1")
        record = copy / "packaging" / "releases" / "0.0.1.txt"

        def release_it():
            record.parent.mkdir(exist_ok=True)
            record.write_text("version 0.0.1\n")

        for case, change, env, reason in (
            ("an untracked file", lambda: (copy / "notes.txt").write_text("x"), {},
             "the checkout has changes that no commit holds, and a release is made from a commit"
             " alone: commit them, or remove them:\n?? notes.txt\n"),
            ("a changed file", lambda: (copy / "README.md").write_text("x"), {},
             "the checkout has changes that no commit holds, and a release is made from a commit"
             " alone: commit them, or remove them:\n M README.md\n"),
            ("a version released already", release_it, {},
             f"0.0.1 is released already, as {record.relative_to(copy)} records: raise packaging/VERSION"),
            ("SOURCE_DATE_EPOCH", lambda: None, {"SOURCE_DATE_EPOCH": "1700000001"},
             "SOURCE_DATE_EPOCH is set, and a release is dated from its history alone: unset it"),
        ):
            with self.subTest(case):
                change()
                done = refusal(copy, {**os.environ, **env})
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(f"error: release: {reason}", done.stderr)
                self.assertEqual(record.exists(), case == "a version released already")
                self.assertEqual([name for name in ("build", "dist") if (copy / name).exists()], [])
                git(copy, "checkout", "--quiet", "--", ".")
                git(copy, "clean", "--quiet", "--force", "-d")
