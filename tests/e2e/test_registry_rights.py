"""The rights each program asks for when it opens the game's key, and that it
writes nothing to the registry after that, read from Wine's trace of the
running program.

Wine grants every right that a program asks for. Windows grants a standard
user, and from Vista on also an administrator whose program is not elevated,
no more than reading under HKEY_LOCAL_MACHINE\\SOFTWARE: a launcher that asked
for more would never find the installation path there. What a program asked
for shows only in the trace, so that is what these tests read.
"""

import re

import wine
from launcher_test_case import BETA_GAME, LauncherTestCase
from wine import Registry, Scenario

# The registry calls of every process, each line led by its process id, and
# the modules each process loads, which tell the launcher's process apart.
TRACE = "+pid,trace+reg,trace+loaddll"
GAME_KEY = r"SOFTWARE\Bohemia Interactive Studio\ArmA 2"
INSTALLED = "installed/ArmA 2"

KEY_READ = 0x20019
# They choose the registry's view, and grant nothing.
KEY_WOW64_VIEWS = 0x0100 | 0x0200
# Rights that write or change a key or its security, by name, for the message.
WRITE_RIGHTS = {
    "KEY_SET_VALUE": 0x0002,
    "KEY_CREATE_SUB_KEY": 0x0004,
    "KEY_CREATE_LINK": 0x0020,
    "DELETE": 0x00010000,
    "WRITE_DAC": 0x00040000,
    "WRITE_OWNER": 0x00080000,
    "MAXIMUM_ALLOWED": 0x02000000,
    "GENERIC_ALL": 0x10000000,
    "GENERIC_WRITE": 0x40000000,
}
# What a key is opened with; NtCreateKey also makes the key when it is missing.
OPENS = {"NtOpenKey", "NtOpenKeyEx", "NtCreateKey"}
WRITES = {"NtCreateKey", "NtSetValueKey", "NtDeleteKey", "NtDeleteValueKey"}

# "0128:012c:trace:reg:NtOpenKeyEx (0x1c,L"SOFTWARE\\...",20019,0x71fb48)"
LINE = re.compile(r"(?P<pid>[0-9a-f]+):[0-9a-f]+:trace:\w+:(?P<function>\w+) (?P<rest>.*)")
# The arguments of a call that names a key: the last but one is the access mask.
KEY_CALL = re.compile(r'\((?P<root>[^,]*),L"(?P<name>(?:[^"\\]|\\.)*)",(?P<tail>.*)\)')


def trace_name(text):
    """A name as Wine's trace writes it: a backslash before "\\" and '"'."""
    return text.replace("\\", "\\\\").replace('"', '\\"')


def trace_lines(trace):
    """(process id, function, the rest) for each line of the trace."""
    for line in trace.decode("latin-1").splitlines():
        if match := LINE.fullmatch(line):
            yield match["pid"], match["function"], match["rest"]


def opened_key(function, arguments):
    """The key that a call opens, unescaped, and the rights it asks for."""
    match = KEY_CALL.fullmatch(arguments) if function in OPENS else None
    if match is None:
        return None
    name = re.sub(r"\\(.)", r"\1", match["name"])
    return name, int(match["tail"].split(",")[-2], 16)


def is_game_key(name):
    name, key = name.lower(), GAME_KEY.lower()
    return name == key or name.endswith("\\" + key)


def beyond_reading(rights):
    """The rights asked for beyond KEY_READ: by name where they write."""
    extra = rights & ~KEY_READ & ~KEY_WOW64_VIEWS
    named = [name for name, bit in WRITE_RIGHTS.items() if extra & bit]
    for bit in WRITE_RIGHTS.values():
        extra &= ~bit
    return named + ([f"0x{extra:x}"] if extra else [])


PROGRAMS = {"release": wine.LAUNCHER, "beta": wine.BETA_LAUNCHER}


class RegistryRights(LauncherTestCase):

    @classmethod
    def prepare(cls, root):
        (root / INSTALLED).mkdir(parents=True)

    @classmethod
    def scenarios(cls):
        path = Registry(wine.windows_path(cls.root / INSTALLED))
        return [Scenario("release", ["@CBA/", "@Bramble/"], path, winedebug=TRACE),
                Scenario("beta", ["@CBA/", "@Bramble/"], path, launcher=wine.BETA_LAUNCHER,
                         game_at=BETA_GAME, winedebug=TRACE)]

    def launcher_calls(self, name):
        """The calls of the launcher's own process, not those of the interpreter
        or the game that it starts, and its opens of the game's key among them:
        where each stands, its arguments and the rights it asks for."""
        lines = list(trace_lines(self.results[name].trace))
        exe = wine.windows_path(self.root / name / PROGRAMS[name].name)
        loaded = f'Loaded L"{trace_name(exe)}" '
        pid = next((pid for pid, _, rest in lines if rest.startswith(loaded)), None)
        if pid is None:
            self.fail(f"Wine's trace shows no process that loaded {exe}: its format may have "
                      f"changed ({len(lines)} lines)")
        # A call's arguments, in parentheses, tell it from the line of its result.
        own = [(function, rest) for process, function, rest in lines
               if process == pid and rest.startswith("(")]
        opens = [(at, arguments, key[1]) for at, (function, arguments) in enumerate(own)
                 if (key := opened_key(function, arguments)) and is_game_key(key[0])]
        if not opens:
            self.fail(f"Wine's trace shows no call of process {pid} that opens {GAME_KEY}: its "
                      f"format may have changed ({len(own)} calls of that process)")
        return own, opens

    def test_the_game_key_is_opened_for_reading_only(self):
        for name in PROGRAMS:
            with self.subTest(name):
                own, opens = self.launcher_calls(name)
                for _, arguments, rights in opens:
                    self.assertEqual(rights & KEY_READ, KEY_READ, f"not KEY_READ: {arguments}")
                    self.assertEqual(beyond_reading(rights), [], f"more than reading: {arguments}")

    def test_nothing_is_written_once_the_game_key_is_opened(self):
        # Before that, Wine's start-up of the process writes keys of its own, as
        # it does in every program that it runs.
        for name in PROGRAMS:
            with self.subTest(name):
                own, opens = self.launcher_calls(name)
                self.assertEqual([f"{function} {arguments}" for function, arguments
                                  in own[opens[0][0]:] if function in WRITES], [])
