"""The player's arguments reach the game as they were given."""

from launcher_test_case import *
from wine import Scenario

MOD = "-mod=Expansion;@CBA;@Bramble"

# Each case: the launcher's arguments, and what the game must receive of them.
CASES = {
    "none": ([], []),
    "spaces_and_tabs": (["a b", "tab\there", "-name=R2 D2", " "], None),
    "empty": (["", "x", ""], None),
    "interpreter_characters": (["x&y|z^<>", "(a)", "&&", "|", "^", "a>b.txt"], None),
    "quotes_left_out": (['say "hi"', "keep", '"', 'a\\"b', "also kept"], ["keep", "also kept"]),
    "trailing_backslashes": (["C:\\dir\\", "-name=R2 D2", "a\\\\", "\\", "C:\\in\\side"], None),
    "wildcards": (["*", "?.exe", "@*"], None),
}


class Arguments(LauncherTestCase):
    SCENARIOS = [Scenario(name, GAME_FOLDER, args=args) for name, (args, _) in CASES.items()]

    def test_arguments(self):
        for name, (args, passed_on) in CASES.items():
            with self.subTest(name):
                self.assertLaunched(name, GAME_FOLDER_FOUND, MOD,
                                    args if passed_on is None else passed_on)
