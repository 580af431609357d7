"""Installation paths that are not ASCII, in a prefix whose server started
under a Russian locale, where the system's ANSI code page is 1251: one that
lies in that code page (Cyrillic), and one that does not, which the launcher
reads whole since its manifest asks for UTF-8 as its code page."""

import locale

import wine
from launcher_test_case import LauncherTestCase, PATH_FOUND
from wine import Registry, Scenario

INSTALLED = {
    "cyrillic_path": "installed/Игры/ArmA 2",
    "path_outside_the_code_page": "installed/Łukasz Ωmega/ArmA 2",
}


class CodePage(LauncherTestCase):

    @classmethod
    def prepare(cls, root):
        locale.setlocale(locale.LC_ALL, "")  # says so here if the machine lacks the locale
        for installed in INSTALLED.values():
            (root / installed).mkdir(parents=True)

    @classmethod
    def scenarios(cls):
        return [Scenario(name, ["@CBA/", "@Bramble/"], Registry(wine.windows_path(cls.root / path)))
                for name, path in INSTALLED.items()]

    def test_the_game_receives_the_path_exactly(self):
        for name, installed in INSTALLED.items():
            with self.subTest(name):
                path = wine.windows_path(self.root / installed)
                self.assertLaunched(name, PATH_FOUND, f"-mod={path};Expansion;@CBA;@Bramble", [])
