"""What every end-to-end run of a launcher is checked against."""

import math
import shutil
import unittest

import wine

HEADER = "Looking for addon folders...\n\n"
ADDONS_FOUND = "@CBA: Found\n@Bramble: Found\n"
SUCCESS = "Success, launching Bramble Front...\n\n"
FAILURE = "Some data appears to be unavailable. Please check failed items and try again.\n\n"
GAME_FOLDER_FOUND = "A2 Addons: Found\n"
PATH_FOUND = "A2 Path: Found\n"
NO_KEY = "Error finding ArmA 2 installation path in registry!\n"
NO_VALUE = "A2 Path: Error finding path in registry!\n"
NOT_ON_DISK = "A2 Path: Could not locate ArmA 2 path on disk!\n"
NO_APPLICATION = ("Application could not be started, or no application associated with the"
                  " specified file.")
GAME_FOLDER = ["@CBA/", "@Bramble/", "Addons/", "Dta/"]
BETA_GAME = "expansion/beta/arma2oa.exe"


def console(*texts):
    """The bytes that reach a pipe: the runtime writes each "\n" as "\r\n"."""
    return "".join(texts).replace("\n", "\r\n").encode("ascii")


class LauncherTestCase(unittest.TestCase):
    """Runs a module's SCENARIOS once, then checks each result."""

    SCENARIOS = []
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.root = wine.SCRATCH / cls.__module__
        shutil.rmtree(cls.root, ignore_errors=True)
        cls.root.mkdir(parents=True)
        cls.prepare(cls.root)
        cls.pause_prompt = wine.pause_prompt()
        cls.results = wine.run_all(cls.scenarios(), cls.root)

    @classmethod
    def prepare(cls, root):
        """Makes what the scenarios refer to, before they are made."""

    @classmethod
    def scenarios(cls):
        return cls.SCENARIOS

    def assertLaunched(self, name, location_line, mod, passed_on, game_at="arma2oa.exe"):
        result = self.results[name]
        self.assertEqual(result.console, console(HEADER, ADDONS_FOUND, location_line, "\n",
                                                 SUCCESS))
        self.assertEqual(result.status, 0)
        self.assertGreaterEqual(result.ended - result.started, 5.0, "the wait after the start")
        self.assertEqual(len(result.game_starts), 1)
        game = result.game_starts[0]
        folder = self.root / name
        self.assertEqual(game.exe, wine.windows_path(folder / game_at))
        self.assertEqual(game.folder, wine.windows_path(folder))
        # The world follows the clock, read once between the start and the game's start.
        seconds = range(math.floor(result.started), math.floor(game.micros / 1e6) + 1)
        worlds = {wine.WORLDS[second % 8] for second in seconds}
        self.assertIn(game.args[2], worlds)
        expected = ["-nosplash", mod, game.args[2], "-noFilePatching", "-showScriptErrors"]
        self.assertEqual(game.args, expected + passed_on)
        self.assertEqual(result.folder_changes, [])

    def assertGameNotFound(self, name, location_line, wine_error):
        """Every check passed, but "start" found no game to start."""
        result = self.results[name]
        ours = console(HEADER, ADDONS_FOUND, location_line, "\n", SUCCESS)
        self.assertEqual(result.console[:len(ours)], ours)
        # Wine's "start" says so in two lines, which the players' guide quotes.
        for line in (NO_APPLICATION, f"ShellExecuteEx failed: {wine_error}"):
            self.assertIn(line.encode(), result.console[len(ours):])
        self.assertEqual(result.status, 0)
        self.assertGreaterEqual(result.ended - result.started, 5.0, "the wait after the start")
        self.assertEqual(result.game_starts, [])
        self.assertEqual(result.folder_changes, [])

    def assertFailed(self, name, *lines):
        result = self.results[name]
        self.assertEqual(result.console, console(*lines, "\n", FAILURE) + self.pause_prompt)
        self.assertEqual(result.status, 0)
        self.assertEqual(result.game_starts, [])
        self.assertEqual(result.folder_changes, [])
