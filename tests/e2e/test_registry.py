"""The installation path from the registry: its views, its types and its sizes."""

import wine
from launcher_test_case import (
    ADDONS_FOUND, HEADER, LauncherTestCase, NOT_ON_DISK, NO_KEY, NO_VALUE, PATH_FOUND)
from wine import Registry, Scenario

ADDONS = ["@CBA/", "@Bramble/"]


class RegistryPath(LauncherTestCase):

    @classmethod
    def prepare(cls, root):
        for name in ("A 2 & Co", "sixty-four"):
            (root / "installed" / name).mkdir(parents=True)
        (root / "installed" / "a file").touch()

    @classmethod
    def path(cls, name):
        return wine.windows_path(cls.root / "installed" / name)

    @classmethod
    def scenarios(cls):
        spaced, other = cls.path("A 2 & Co"), cls.path("sixty-four")
        # Too long for Wine to find on disk: these show only that a value of
        # each size is read, or refused, without harm.
        long_name = "Z:\\" + "x" * 600
        return [
            Scenario("spaces_and_ampersand", ADDONS, Registry(spaced)),
            Scenario("32_bit_view_first", ADDONS, Registry(spaced, other)),
            Scenario("only_64_bit_view", ADDONS, Registry(None, other)),
            Scenario("a_plain_file", ADDONS, Registry(cls.path("a file"))),
            Scenario("no_terminating_zero", ADDONS, Registry(spaced.encode("latin-1"))),
            Scenario("empty_text", ADDONS, Registry("")),
            Scenario("no_bytes", ADDONS, Registry(b"")),
            Scenario("511_characters", ADDONS, Registry(long_name[:511])),
            Scenario("512_bytes_no_zero", ADDONS, Registry(long_name[:512].encode())),
            Scenario("512_characters", ADDONS, Registry(long_name[:512])),
            Scenario("over_512_bytes", ADDONS, Registry(long_name.encode())),
            Scenario("a_quote", ADDONS,
                     Registry(spaced.encode("latin-1") + b'" & echo bent > bent.txt & "')),
        ]

    def test_found_paths(self):
        spaced = self.path("A 2 & Co")
        for name, path in [("spaces_and_ampersand", spaced), ("32_bit_view_first", spaced),
                           ("a_plain_file", self.path("a file")),
                           ("no_terminating_zero", spaced)]:
            with self.subTest(name):
                self.assertLaunched(name, PATH_FOUND, f"-mod={path};Expansion;@CBA;@Bramble", [])

    def test_no_key_in_the_32_bit_view(self):
        self.assertFailed("only_64_bit_view", HEADER, ADDONS_FOUND, NO_KEY)

    def test_values_that_do_not_name_a_usable_path(self):
        for name in ("empty_text", "no_bytes", "511_characters", "512_bytes_no_zero", "a_quote"):
            with self.subTest(name):
                self.assertFailed(name, HEADER, ADDONS_FOUND, NOT_ON_DISK)

    def test_values_too_large_to_read(self):
        for name in ("512_characters", "over_512_bytes"):
            with self.subTest(name):
                self.assertFailed(name, HEADER, ADDONS_FOUND, NO_VALUE, NOT_ON_DISK)
