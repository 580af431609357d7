"""The console report and the two endings, in working folders of each kind."""

import os
import shutil
import subprocess
import threading
import time

import wine
from launcher_test_case import *
from wine import Registry, Scenario

INSTALLED = "installed/ArmA 2 & Co"


def installed(root):
    return wine.windows_path(root / INSTALLED)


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
