"""Paths that are not ASCII, in a prefix whose server started under a Russian
locale, where the system's ANSI code page is 1251: installation paths in that
code page (Cyrillic) and outside it, which the launcher reads whole since its
manifest asks for UTF-8 as its code page, and a game folder outside it."""

import locale

import wine
from launcher_test_case import GAME_FOLDER, GAME_FOLDER_FOUND, LauncherTestCase, PATH_FOUND
from wine import Registry, Scenario

# Each case: the folder that the game's installer recorded, or None for a game
# folder of the case's name, where the launcher needs no record.
CASES = {
    "cyrillic_path": "installed/Игры/ArmA 2",
    "path_outside_the_code_page": "installed/Łukasz Ωmega/ArmA 2",
    "Łukasz Ωmega": None,
}


class CodePage(LauncherTestCase):

    @classmethod
    def prepare(cls, root):
        locale.setlocale(locale.LC_ALL, "")  # says so here if the machine lacks the locale
        for installed in filter(None, CASES.values()):
            (root / installed).mkdir(parents=True)

    @classmethod
    def scenarios(cls):
        return [Scenario(name, GAME_FOLDER) if installed is None else
                Scenario(name, ["@CBA/", "@Bramble/"],
                         Registry(wine.windows_path(cls.root / installed)))
                for name, installed in CASES.items()]

    def test_the_game_receives_the_path_exactly(self):
        for name, installed in CASES.items():
            with self.subTest(name):
                if installed is None:
                    self.assertLaunched(name, GAME_FOLDER_FOUND, "-mod=Expansion;@CBA;@Bramble", [])
                else:
                    path = wine.windows_path(self.root / installed)
                    self.assertLaunched(name, PATH_FOUND, f"-mod={path};Expansion;@CBA;@Bramble",
                                        [])
