"""The player's arguments reach the game as they were given, but for what the
interpreter that starts it makes of %NAME%."""

import os

import wine
from launcher_test_case import GAME_FOLDER, GAME_FOLDER_FOUND, LauncherTestCase
from wine import Scenario

MOD = "-mod=Expansion;@CBA;@Bramble"

# Each case: the launcher's arguments, or a line typed after its name, and what
# the game must receive of them.
CASES = {
    "none": ([], []),
    "spaces_and_tabs": (["a b", "tab\there", "-name=R2 D2", " "], None),
    "empty": (["", "x", ""], None),
    "interpreter_characters": (["x&y|z^<>", "(a)", "&&", "|", "^", "a>b.txt"], None),
    "quotes_left_out": (['say "hi"', "keep", '"', 'a\\"b', "also kept"], ["keep", "also kept"]),
    "trailing_backslashes": (["C:\\dir\\", "-name=R2 D2", "a\\\\", "\\", "C:\\in\\side"], None),
    "wildcards": (["*", "?.exe", "@*"], None),
    # Letters outside the code page (1252 here): the manifest asks for UTF-8.
    "letters_outside_the_code_page":
        (["-name=Łukasz", "-profiles=C:\\Users\\Łukasz\\Documents", "-b=Ωmega",
          "-name=Дмитрий"], None),
    # Typed after the program's name, and split by its runtime: a backslash
    # before the closing quote makes that quote part of the option, which then
    # runs to the end of the line and holds a quote, so none of it is passed.
    "typed_path_ending_in_a_backslash":
        (r'-profiles="C:\My Profiles\" -name=Player -connect=127.0.0.1', []),
    "typed_path": (r'-profiles="C:\My Profiles" -name=Player -connect=127.0.0.1',
                   ["-profiles=C:\\My Profiles", "-name=Player", "-connect=127.0.0.1"]),
}


# A variable that the interpreter finds in the environment it inherits.
os.environ["E2E_PLAYER"] = "R2 D2"
VARIABLES = ["-name=%USERNAME%", "%E2E_PLAYER%", "%E2E_NO_SUCH_VARIABLE%", "100%", "%"]


class Arguments(LauncherTestCase):
    SCENARIOS = [Scenario(name, GAME_FOLDER, args=args) for name, (args, _) in CASES.items()] + [
        Scenario("variables", GAME_FOLDER, args=VARIABLES)]

    def test_arguments(self):
        for name, (args, passed_on) in CASES.items():
            with self.subTest(name):
                self.assertLaunched(name, GAME_FOLDER_FOUND, MOD,
                                    args if passed_on is None else passed_on)

    def test_the_interpreter_replaces_the_variables_that_exist(self):
        user = wine.echoed("%USERNAME%")
        self.assertNotIn("%", user)
        self.assertLaunched("variables", GAME_FOLDER_FOUND, MOD,
                            [f"-name={user}", "R2 D2", "%E2E_NO_SUCH_VARIABLE%", "100%", "%"])
