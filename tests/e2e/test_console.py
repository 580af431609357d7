"""The console report and the two endings, in working folders of each kind."""

import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import wine
from checkout import ROOT
from launcher_test_case import (
    ADDONS_FOUND, FAILURE, GAME_FOLDER, GAME_FOLDER_FOUND, HEADER, LauncherTestCase,
    NOT_ON_DISK, NO_KEY, NO_VALUE, PATH_FOUND, console)
from wine import Registry, Scenario

INSTALLED = "installed/ArmA 2 & Co"
GUIDE = Path("packaging/Bramble_Launcher_README.txt")


def installed(root):
    return wine.windows_path(root / INSTALLED)


def guide_quotes():
    """The launcher's lines that the players' guide explains: the unindented
    lines of its "What the lines mean", where "a / b" quotes two."""
    lines = (ROOT / GUIDE).read_text().splitlines()
    start = lines.index("What the lines mean") + 2
    end = next(i for i in range(start, len(lines)) if set(lines[i + 1]) == {"-"})
    return [quote for line in lines[start:end] if line and not line[0].isspace()
            for quote in line.split(" / ")]


def quoting(text):
    """Every file of the checkout that quotes text."""
    return subprocess.run(["git", "grep", "--untracked", "-l", "-F", "-e", text], cwd=ROOT,
                          capture_output=True, text=True).stdout.splitlines()


class Console(LauncherTestCase):

    @classmethod
    def prepare(cls, root):
        # A game there too, which the launcher must not start: it starts the
        # one in its working folder.
        (root / INSTALLED).mkdir(parents=True)
        shutil.copy(wine.STANDIN_GAME, root / INSTALLED / "arma2oa.exe")

    @classmethod
    def scenarios(cls):
        path = installed(cls.root)
        return [
            Scenario("game_folder", GAME_FOLDER),
            Scenario("plain_files", ["@CBA", "@Bramble", "Addons", "Dta"]),
            Scenario("registry_path", ["@CBA/", "@Bramble/", "Addons/"], Registry(path)),
            Scenario("registry_path_no_game", ["@CBA/", "@Bramble/", "Addons/"], Registry(path),
                     game_at=None),
            Scenario("no_cba_no_value", ["@Bramble/", "Dta/"], Registry("key")),
            Scenario("no_bramble_gone", ["@CBA/", "Addons/"], Registry(path + "\\gone")),
            Scenario("nothing_no_key", []),
            Scenario("addons_no_key", ["@CBA/", "@Bramble/", "Addons/"]),
            # A shortcut in the game folder whose "Start in" is another folder.
            Scenario("started_elsewhere_no_key", [*GAME_FOLDER, "Desktop/"], start_in="Desktop"),
            Scenario("started_elsewhere_registry_path", [*GAME_FOLDER, "Desktop/"],
                     Registry(path), start_in="Desktop"),
        ]

    def test_in_the_game_folder(self):
        self.assertLaunched("game_folder", GAME_FOLDER_FOUND, "-mod=Expansion;@CBA;@Bramble", [])

    def test_plain_files_count_as_found(self):
        self.assertLaunched("plain_files", GAME_FOLDER_FOUND, "-mod=Expansion;@CBA;@Bramble", [])

    def test_from_the_registry_path(self):
        self.assertLaunched("registry_path", PATH_FOUND,
                            f"-mod={installed(self.root)};Expansion;@CBA;@Bramble", [])

    def test_the_game_starts_from_this_folder_even_after_the_registry_path(self):
        self.assertGameNotFound("registry_path_no_game", PATH_FOUND, "File not found.")

    def test_no_cba_and_a_key_without_the_value(self):
        self.assertFailed("no_cba_no_value", HEADER, "@CBA: Not found!\n", "@Bramble: Found\n",
                          NO_VALUE, NOT_ON_DISK)

    def test_no_bramble_and_a_path_not_on_disk(self):
        self.assertFailed("no_bramble_gone", HEADER, "@CBA: Found\n", "@Bramble: Not found!\n",
                          NOT_ON_DISK)

    def test_nothing_and_no_key(self):
        self.assertFailed("nothing_no_key", HEADER, "@CBA: Not found!\n",
                          "@Bramble: Not found!\n", NO_KEY)

    def test_addons_without_dta_and_no_key(self):
        self.assertFailed("addons_no_key", HEADER, ADDONS_FOUND, NO_KEY)

    def test_started_in_another_folder(self):
        for name, location in (("started_elsewhere_no_key", NO_KEY),
                               ("started_elsewhere_registry_path", PATH_FOUND)):
            with self.subTest(name):
                self.assertFailed(name, HEADER, "@CBA: Not found!\n", "@Bramble: Not found!\n",
                                  location)

    def test_the_guide_quotes_only_what_the_launcher_writes(self):
        written = {line for result in self.results.values()
                   for line in result.console.decode("latin-1").splitlines()}
        stale = [quote for quote in guide_quotes() if quote not in written]
        if stale:
            self.fail("".join(f"\nthe players' guide, {GUIDE}, quotes {quote!r}, which the"
                              " launcher no longer writes; every file that quotes it:"
                              f" {', '.join(quoting(quote))}" for quote in stale))


class Pause(LauncherTestCase):
    """On the failure path the launcher waits for a key before it ends."""

    def test_waits_for_a_key(self):
        folder = Scenario("pause", []).prepare(self.root)
        launcher = subprocess.Popen(["wine", wine.LAUNCHER.name], cwd=folder,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        chunks = []

        def read():
            while chunk := os.read(launcher.stdout.fileno(), 4096):
                chunks.append(chunk)

        reader = threading.Thread(target=read)
        reader.start()
        deadline = time.time() + 60
        while not b"".join(chunks).endswith(self.pause_prompt) and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(1)
        self.assertIsNone(launcher.poll(), "ended without a key")
        launcher.stdin.write(b"x")
        launcher.stdin.close()
        self.assertEqual(launcher.wait(timeout=60), 0)
        reader.join()
        launcher.stdout.close()
        self.assertTrue(b"".join(chunks).endswith(console(FAILURE) + self.pause_prompt))
