"""An installation path that is not ASCII but lies in the system's ANSI code
page: Cyrillic, in a prefix whose server started under a Russian locale, where
that code page is 1251."""

import locale

import wine
from launcher_test_case import LauncherTestCase, PATH_FOUND
from wine import Registry, Scenario

INSTALLED = "installed/Игры/ArmA 2"


def as_recorded(text):
    """The stand-in records the bytes of its arguments, here in code page 1251,
    and the harness reads each byte as one character."""
    return text.encode("cp1251").decode("latin-1")


class CodePage(LauncherTestCase):

    @classmethod
    def prepare(cls, root):
        locale.setlocale(locale.LC_ALL, "")  # says so here if the machine lacks the locale
        (root / INSTALLED).mkdir(parents=True)

    @classmethod
    def scenarios(cls):
        path = wine.windows_path(cls.root / INSTALLED)
        return [Scenario("cyrillic_path", ["@CBA/", "@Bramble/"], Registry(path))]

    def test_the_game_receives_the_path_exactly(self):
        path = wine.windows_path(self.root / INSTALLED)
        self.assertLaunched("cyrillic_path", PATH_FOUND,
                            as_recorded(f"-mod={path};Expansion;@CBA;@Bramble"), [])
