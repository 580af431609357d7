"""The release for players: the zip, the guide in it and the checksums, as
packaging/package.py makes them from the built programs and the changelog;
the records of releases, and what scripts/release and scripts/rebuild make
of them."""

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

from checkout import ROOT, copy_checkout, git, in_common

sys.path.insert(0, str(ROOT / "packaging"))
import changelog  # noqa: E402

ENTRY = changelog.top()
VERSION = ENTRY.version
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

    def package(self, changes=None, **env):
        """The release of the built programs, made by a copy of packaging/,
        with changes to the changelog's text if given, in the environment env."""
        folder = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, folder)
        packaging = folder / "packaging"
        shutil.copytree(ROOT / "packaging", packaging)
        if changes:
            log = packaging / "CHANGELOG.txt"
            log.write_text(changes(log.read_text()))
        dist = folder / "dist"
        dist.mkdir()
        for name, path in PROGRAMS.items():
            shutil.copy(path, dist / name)
        subprocess.run([sys.executable, packaging / "package.py", dist], env={**os.environ, **env},
                       check=True)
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

    def test_the_guide_shows_the_version_and_what_is_new_in_it(self):
        guide = (self.extracted(self.package()) / GUIDE).read_text()
        self.assertIn(f"Version {VERSION}\n", "".join(guide.splitlines(True)[:3]))
        self.assertIn("".join(f"{line}\n" for line in ENTRY.changes), guide)
        self.assertNotRegex(guide, "@[A-Z]+@")
        self.assertIn(PUBLISHED_SUMS, guide)

    def test_the_guide_fits_in_78_columns(self):
        # As Notepad shows it, with the changelog's lines in it.
        guide = (self.extracted(self.package()) / GUIDE).read_text()
        self.assertEqual([line for line in guide.splitlines() if len(line) > 78], [])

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

    def test_entries_are_dated_from_the_top_entry_alone(self):
        other = "9.9.9 (2001-02-03T04:05:06Z)\n- Another release.\n\n"
        for case, changes, env, version, epoch in (
            ("this changelog", None, {}, VERSION, ENTRY.epoch),
            ("a new top entry", lambda text: other + text, {}, "9.9.9", 981173106),
            ("SOURCE_DATE_EPOCH in the environment", None, {"SOURCE_DATE_EPOCH": "1700000001"},
             VERSION, ENTRY.epoch),
        ):
            with self.subTest(case):
                dist = self.package(changes, **env)
                with zipfile.ZipFile(dist / f"Bramble_Launcher-{version}.zip") as archive:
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
                                     {zip_date(ENTRY.epoch)})
                for name in (ZIP, PUBLISHED_SUMS):
                    self.assertEqual((dist / name).read_bytes(), (utc / name).read_bytes(), name)

    def test_the_same_programs_give_the_same_zip(self):
        first, second = self.package(), self.package()
        for name in (ZIP, PUBLISHED_SUMS):
            self.assertEqual((first / name).read_bytes(), (second / name).read_bytes(), name)

    def test_a_changelog_that_scripts_build_refuses(self):
        copy = self.copy_of_the_checkout()
        log = copy / "packaging" / "CHANGELOG.txt"
        text = log.read_text()
        below = text.splitlines()[0]
        for top, quoted in (
            ("1.0.9 ", "line 1, '1.0.9 ', is not the start of an entry"),
            ("v1.0.9", "line 1, 'v1.0.9', is not the start of an entry"),
            ("1.0.9-rc1", "line 1, '1.0.9-rc1', is not the start of an entry"),
            ("1.0.9\r", "line 1, '1.0.9\\r', holds a control character"),
            ("1.0.9 (2027-02-30T18:00:00Z)", "line 1, '1.0.9 (2027-02-30T18:00:00Z)', is not the start"),
            ("1.0.9 (2027-01-05 18:00:00Z)", "line 1, '1.0.9 (2027-01-05 18:00:00Z)', is not the start"),
            ("0.0.9 (2027-01-05T18:00:00Z)",
             f"line 1, '0.0.9 (2027-01-05T18:00:00Z)', is not above {below!r} below it"),
            ("1.0.9 (2027-01-05T18:00:00Z)\n- A change.\n2.0.0 (2027-01-05T18:00:00Z)",
             "line 3, '2.0.0 (2027-01-05T18:00:00Z)', starts an entry with no empty line before it"),
            ("", "it has no entry"),
        ):
            with self.subTest(repr(top)):
                log.write_text(f"{top}\n- A change.\n\n{text}" if top else "")
                done = subprocess.run(["scripts/build"], cwd=copy, capture_output=True, text=True)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(f"error: {log}: {quoted}", done.stderr)
                self.assertEqual([name for name in ("build", "dist") if (copy / name).exists()], [])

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

    def test_a_released_version_builds_its_recorded_files(self):
        """The release that scripts/build left in dist/, once the version is
        recorded as released on any branch."""
        failure = record_failure(ROOT, ROOT / "dist")
        if failure is None:
            self.skipTest(f"{VERSION} has no record: it is not released")
        if failure:
            self.fail(failure)

    def test_the_changelog_keeps_every_released_entry(self):
        self.assertEqual(entry_faults(ROOT), [])

    def test_what_scripts_release_refuses_before_it_builds_anything(self):
        copy = self.copy_of_the_checkout()
        new_entry(copy)
        record = copy / "packaging" / "releases" / "9.0.0.txt"

        def release_it():
            record.parent.mkdir(exist_ok=True)
            record.write_text("version 9.0.0\n")

        for case, change, reason in (
            ("an untracked file", lambda: (copy / "notes.txt").write_text("x"),
             "the checkout has changes that no commit holds, and a release is made from a commit"
             " alone: commit them, or remove them:\n?? notes.txt\n"),
            ("a changed file", lambda: (copy / "README.md").write_text("x"),
             "the checkout has changes that no commit holds, and a release is made from a commit"
             " alone: commit them, or remove them:\n M README.md\n"),
            ("a version released already", release_it,
             f"9.0.0 is released already, as {record.relative_to(copy)} records: add an entry for a"
             " new version at the top of packaging/CHANGELOG.txt"),
        ):
            with self.subTest(case):
                change()
                done = refusal(copy, os.environ)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(f"error: release: {reason}", done.stderr)
                self.assertEqual(record.exists(), case == "a version released already")
                self.assertEqual([name for name in ("build", "dist") if (copy / name).exists()], [])
                git(copy, "checkout", "--quiet", "--", ".")
                git(copy, "clean", "--quiet", "--force", "-d")

    def test_a_fix_on_a_branch_from_a_released_commit(self):
        """The release 9.0.0 is recorded on the branch it was made on; a fix
        starts from its commit, which has no record, and changes a message."""
        copy = self.copy_of_the_checkout()
        released = new_entry(copy)
        dist = self.package(lambda text: NEW_ENTRY + text)
        record = copy / "packaging" / "releases" / "9.0.0.txt"
        record.parent.mkdir(exist_ok=True)
        entry = "".join(f"entry {line}\n" for line in NEW_ENTRY.splitlines() if line)
        record.write_text(f"version 9.0.0\ncommit {released}\n{entry}\n"
                          + sha256sum(dist, *sorted(path.name for path in dist.iterdir())))
        git(copy, "add", "-A")
        git(copy, "commit", "--quiet", "--message", "Record the release 9.0.0")
        branch = git(copy, "branch", "--show-current").strip()
        git(copy, "checkout", "--quiet", "-b", "fix", released)
        sequence = copy / "launcher" / "launch_sequence.cc"
        sequence.write_text(sequence.read_text().replace("Could not locate", "Cannot find"))
        git(copy, "commit", "--quiet", "--all", "--message", "A message changed")
        place = f"{branch}:packaging/releases/9.0.0.txt"

        done = refusal(copy, os.environ)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(f"error: release: 9.0.0 is released already, as {place} records: add an entry",
                      done.stderr)
        self.assertEqual([name for name in ("build", "dist") if (copy / name).exists()], [])

        program = dist / "Bramble_Launcher.exe"
        program.write_bytes(program.read_bytes() + b"the fix")
        failure = record_failure(copy, dist)
        self.assertIn(f"dist/ is not the release 9.0.0 that {place} records:\n"
                      "  Bramble_Launcher.exe: other bytes\n", failure)
        self.assertIn("add an entry for a new version at the top of packaging/CHANGELOG.txt", failure)

        log = copy / "packaging" / "CHANGELOG.txt"
        for case, changed, fault in (
            ("dated anew", NEW_ENTRY.replace("2030", "2031", 1), "which the changelog has changed"),
            ("with a line changed", NEW_ENTRY.replace("tests", "fix"),
             "which the changelog has changed"),
            ("removed", "", "which the changelog has lost"),
        ):
            with self.subTest(f"the released entry {case}"):
                log.write_text(log.read_text().replace(NEW_ENTRY, changed))
                self.assertEqual(entry_faults(copy), [
                    f"{place} records the entry of 9.0.0, {fault}: put it back as it was released"])
                git(copy, "checkout", "--quiet", "--", ".")

    def test_scripts_rebuild(self):
        copy = self.copy_of_the_checkout()
        commit = git(copy, "rev-parse", "HEAD").strip()
        record = copy / "packaging" / "releases" / f"{VERSION}.txt"
        record.parent.mkdir(exist_ok=True)
        toolchain = in_common('echo "$TOOLCHAIN"').stdout.strip()
        recorded = "".join((
            f"version {VERSION}\ncommit {commit}\n",
            in_common('echo "lock $TOOLCHAIN_LOCK_SHA256"', check=True).stdout,
            "\n", sha256sum(ROOT / "dist", *sorted(path.name for path in (ROOT / "dist").iterdir())),
            "\n# The packages of the toolchain that built them: name, version and architecture.\n",
            in_common(f'toolchain_packages "{toolchain}"', check=True).stdout))
        record.write_text(recorded)
        git(copy, "add", "-A")
        git(copy, "commit", "--quiet", "--message", "Record the release")
        cmake = next(line for line in recorded.splitlines() if line.startswith("cmake "))
        place = f"packaging/releases/{VERSION}.txt"
        for case, folder, text, said in (
            ("as recorded", copy, recorded, f"== Rebuilt {VERSION}: every file is the recorded one"),
            ("another package and another file", copy, recorded.replace(cmake, "cmake 3.25.1-9 amd64")
             .replace(sha256sum(ROOT / "dist", ZIP).split()[0], "0" * 64),
             f"error: rebuild: the rebuild of {VERSION} is not the release that {place} records:\n"
             f"  {ZIP}: other bytes\n"
             f"  package cmake: 3.25.1-9 amd64 in the record, {cmake.split(' ', 1)[1]} in the"
             " toolchain\n"),
            ("a commit that the clone lacks", copy, recorded.replace(commit, "f" * 40),
             f"error: rebuild: this clone lacks the commit {'f' * 40} that {place} names: fetch"),
            ("an empty commit line", copy, recorded.replace(commit, ""),
             f"error: rebuild: {place} names no commit on its line \"commit\""),
            ("a shallow clone", clone(copy, "--depth=1"), None,
             "error: rebuild: this clone is shallow, and the build of an older release reads its"
             " history: fetch it (git fetch --unshallow)"),
            ("a partial clone", clone(copy, "--filter=blob:none"), None,
             "error: rebuild: this clone was made with --filter"),
            ("the sources without git", exported(copy), None,
             "error: rebuild: it builds the commit that a record names, from the history of a clone"),
        ):
            with self.subTest(case):
                if text is not None:
                    record.write_text(text)
                done = subprocess.run(["scripts/rebuild", VERSION], cwd=folder, capture_output=True,
                                      text=True)
                self.assertEqual(done.returncode, 0 if case == "as recorded" else 1, done.stderr)
                self.assertIn(said, done.stderr)


def clone(folder, option):
    """A clone of folder, beside it, made with the option given."""
    bare = folder.parent / "bare.git"
    if not bare.exists():
        git(folder.parent, "clone", "--quiet", "--bare", folder, bare)
        git(bare, "config", "uploadpack.allowFilter", "true")
    target = folder.parent / option
    git(folder.parent, "clone", "--quiet", option, f"file://{bare}", target)
    return target


def exported(folder):
    """The sources of the last commit in folder, beside it, without git."""
    target = folder.parent / "exported"
    target.mkdir()
    subprocess.run(f"git archive HEAD | tar -x -C '{target}'", shell=True, cwd=folder, check=True)
    return target


NEW_ENTRY = "9.0.0 (2030-01-01T00:00:00Z)\n- A release of the tests.\n\n"


def new_entry(folder):
    """Commits the entry NEW_ENTRY at the top of the changelog in folder; the commit."""
    log = folder / "packaging" / "CHANGELOG.txt"
    log.write_text(NEW_ENTRY + log.read_text())
    git(folder, "commit", "--quiet", "--all", "--message", "Version 9.0.0")
    return git(folder, "rev-parse", "HEAD").strip()


def record_text(folder, place):
    return in_common(f'record_text "{place}"', folder, check=True).stdout


def record_failure(folder, dist):
    """Why dist/ is not the release that the top entry of the changelog in
    folder names: "" when it is, None when no record of it is at hand."""
    version = changelog.top(folder / "packaging" / "CHANGELOG.txt").version
    place = in_common(f'record_place "{version}"', folder, check=True).stdout.strip()
    if not place:
        return None
    differences = in_common(f'release_differences <(record_text "{place}") "{dist}"', folder,
                            check=True).stdout
    return differences and (
        f"dist/ is not the release {version} that {place} records:\n{differences}A released version"
        " names one set of bytes: with any change to what the release is made from, add an entry"
        " for a new version at the top of packaging/CHANGELOG.txt.")


def entry_faults(folder):
    """The entries that records at hand name and that the changelog in folder
    has changed, or lost though its history holds the release: what was
    released is the entry as it was."""
    log = folder / "packaging" / "CHANGELOG.txt"
    texts = {entry.version: entry.text for entry in changelog.read(log)}
    faults = []
    for place in in_common("records", folder, check=True).stdout.splitlines():
        fields = {"entry": ""}
        for line in record_text(folder, place).splitlines():
            name, _, value = line.partition(" ")
            if name == "entry":
                fields["entry"] += value + "\n"
            elif name in ("version", "commit"):
                fields[name] = value
        if not fields["entry"]:
            continue  # made before the changelog
        version = fields["version"]
        if version in texts:
            lost = texts[version] != fields["entry"] and "changed"
        else:
            lost = subprocess.run(["git", "merge-base", "--is-ancestor", fields["commit"], "HEAD"],
                                  cwd=folder, capture_output=True).returncode == 0 and "lost"
        if lost:
            faults.append(f"{place} records the entry of {version}, which the changelog has {lost}:"
                          " put it back as it was released")
    return faults
