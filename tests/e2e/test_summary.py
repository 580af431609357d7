"""The summary at the end of scripts/test, read from reports made up here: under
each failure what to do, whatever the length of its message."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from xml.sax.saxutils import quoteattr

from checkout import ROOT

ADVICE = ("A released version names one set of bytes: with any change to what the release is made"
          " from, add an entry for a new version at the top of packaging/CHANGELOG.txt.")
LONG_MESSAGE = "\n".join(["dist/ is not the release 1.0.4 that packaging/releases/1.0.4.txt records:",
                          *(f"  file{number}.txt: other bytes" for number in range(30)), ADVICE])
GOOGLETEST_MESSAGE = "\n".join([
    "launcher/launch_sequence_test.cc:140", "Expected equality of these values:", "  runOf(ops)",
    '    Which is: { "writeConsole Success, starting Bramble Front...\\n\\n" }', "  run.expected",
    '    Which is: { "writeConsole Success, launching Bramble Front...\\n\\n" }', "With diff:",
    "@@ -1,3 +1,3 @@", *(f' "line {number}"' for number in range(12)), "in the game folder"])
TIDY_FINDING = ("launcher/game_command.cc:67:44: error: 'atoi' used to convert a string to an"
                " integer value [cert-err34-c,-warnings-as-errors]")
LINT_LOG = "\n".join([TIDY_FINDING, "  return atoi(text);", "           ^",
                      "lint: clang-tidy found something",
                      "lint: fix each finding above at its file and line, and run scripts/lint again"])


def junit(cases):
    """A JUnit report of (classname, name, attributes, failure message) cases."""
    return "<testsuite>" + "".join(
        f"<testcase classname={quoteattr(classname)} name={quoteattr(name)}{attributes}>"
        + (f"<failure message={quoteattr(message)}/>" if message else "") + "</testcase>"
        for classname, name, attributes, message in cases) + "</testsuite>"


def stage_of_one_test(test, classname, name, message):
    """The files of a stage whose one ctest test wrote a report of one failed test."""
    return {"stage.xml": junit([(test, test, ' status="fail"', "Failed")]),
            f"tests/{test}.xml": junit([(classname, name, "", message)])}


# Each case: the files of one failed stage, and lines that the summary must show.
CASES = {
    "a long message, what to do at its end": (
        stage_of_one_test("e2e_release", "test_release.Release", "test_released_version", LONG_MESSAGE),
        [LONG_MESSAGE.splitlines()[0], "  file0.txt: other bytes", ADVICE]),
    "a GoogleTest failure": (
        stage_of_one_test("Release.LaunchSequence.Runs", "LaunchSequence", "Runs", GOOGLETEST_MESSAGE),
        [*GOOGLETEST_MESSAGE.splitlines()[:6], "in the game folder"]),
    "a lint finding": ({"stage.log": LINT_LOG}, [TIDY_FINDING, *LINT_LOG.splitlines()[-2:]]),
}


def summary(files):
    """What test-summary prints of a failed stage of these files."""
    with tempfile.TemporaryDirectory() as folder:
        reports = Path(folder)
        (reports / "stages").write_text("stage\n")
        (reports / "stage").write_text("failed\t1\n")
        for name, text in files.items():
            (reports / name).parent.mkdir(exist_ok=True)
            (reports / name).write_text(text)
        done = subprocess.run([sys.executable, ROOT / "scripts/lib/test-summary", reports],
                              capture_output=True, text=True)
    return done.returncode, done.stdout


class Summary(unittest.TestCase):

    def test_what_each_failure_shows(self):
        for case, (files, lines) in CASES.items():
            with self.subTest(case):
                status, shown = summary(files)
                self.assertEqual(status, 1, shown)
                shown_lines = [line.strip() for line in shown.splitlines()]
                for line in lines:
                    self.assertIn(line.strip(), shown_lines, shown)
