"""Runs a test command unless its last run passed and nothing that it depends on
has changed since: reuse.py KEPT INPUT... -- COMMAND...

INPUTs are the files, from the checkout's root, that the command depends on.
Its outcome is kept in the folder KEPT, under the digest of the inputs, the
command and PYTEST_ADDOPTS: the JUnit report that the command writes
(its --junitxml=) and when it passed. A reused outcome is that report, with
a .reused file beside it that says so, for the summary. CI (CI=true) always
runs the command afresh."""

import hashlib
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

from checkout import ROOT
import package  # noqa: E402 (checkout puts packaging/ on the path)


def key(inputs, command):
    return hashlib.sha256("\n".join([package.checksums(ROOT, inputs), *command,
                                     os.environ.get("PYTEST_ADDOPTS", "")]).encode()).hexdigest()


def main(kept, inputs, command):
    report = Path(next(arg for arg in command if arg.startswith("--junitxml=")).split("=", 1)[1])
    kept_key, kept_report, kept_when = (kept / f"{report.stem}{end}" for end in (".key", ".xml", ".when"))
    now = key(inputs, command)
    if os.environ.get("CI") != "true" and kept_key.exists() and kept_key.read_text() == now:
        report.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(kept_report, report)
        note = (f"the outcome of its run of {kept_when.read_text()}, since nothing that it depends on"
                f" has changed ({', '.join(inputs)}); CI runs it afresh")
        report.with_suffix(".reused").write_text(note)
        print(f"{report.stem}: {note}")
        return 0
    kept_key.unlink(missing_ok=True)
    report.with_suffix(".reused").unlink(missing_ok=True)
    status = subprocess.run(command).returncode
    if status == 0:
        kept.mkdir(parents=True, exist_ok=True)
        shutil.copy(report, kept_report)
        kept_when.write_text(time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
        kept_key.write_text(now)
    return status


if __name__ == "__main__":
    split = sys.argv.index("--")
    sys.exit(main(Path(sys.argv[1]), sys.argv[2:split], sys.argv[split + 1:]))
