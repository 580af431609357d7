#!/usr/bin/env python3
"""Times the launcher against the least that any launcher can cost, under Wine.

Launch path: from a program's start to the moment the stand-in game starts,
for the launcher and for a baseline that only hands a start line to the
interpreter. Failure path: from a program's start to its end, for the launcher
with "@CBA" missing and for a baseline that only runs "Pause". The programs
run in alternating pairs after a warm-up; each path reports the medians, their
spread and the median of the pairwise ratios.
"""

import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import wine  # noqa: E402

BUILD = ROOT / "build" / "windows"
LAUNCHER = ROOT / "dist" / "Bramble_Launcher.exe"
BASELINE_LAUNCH = BUILD / "bench" / "baseline_launch.exe"
BASELINE_PAUSE = BUILD / "bench" / "baseline_pause.exe"
STANDIN_GAME = BUILD / "tests" / "e2e" / "arma2oa.exe"
WORK = ROOT / "build" / "bench"
PAIRS = int(os.environ.get("BENCH_PAIRS", "12"))
WARM_UP = 2


def ready_folder(name, entries):
    folder = WORK / name
    shutil.rmtree(folder, ignore_errors=True)
    for entry in entries:
        (folder / entry).mkdir(parents=True)
    for program in (LAUNCHER, BASELINE_LAUNCH, BASELINE_PAUSE, STANDIN_GAME):
        shutil.copy(program, folder)
    return folder


def time_to_game(program, folder):
    """Seconds from the program's start to the game's, as the game recorded it."""
    record = WORK / "game.record"
    record.unlink(missing_ok=True)
    env = dict(os.environ, STANDIN_GAME_RECORD=wine.windows_path(record))
    started = time.time()
    run = subprocess.Popen(["wine", program.name], cwd=folder, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    deadline = started + 60
    while not (starts := wine.read_game_starts(record)) and time.time() < deadline:
        time.sleep(0.002)
    run.kill()  # the wait after the start is fixed by design, not part of the cost
    run.wait()
    if not starts:
        raise RuntimeError(f"{program.name} did not start the game")
    return starts[0].micros / 1e6 - started


def time_to_end(program, folder):
    started = time.perf_counter()
    subprocess.run(["wine", program.name], cwd=folder, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True, timeout=60)
    return time.perf_counter() - started


def pairs(measure, ours, baseline, folder):
    for _ in range(WARM_UP):
        measure(ours, folder)
        measure(baseline, folder)
    a, b = [], []
    for _ in range(PAIRS):
        a.append(measure(ours, folder))
        b.append(measure(baseline, folder))
    return a, b


def spread(values):
    quartiles = statistics.quantiles(values, n=4)
    return f"IQR {1000 * quartiles[0]:.1f}-{1000 * quartiles[2]:.1f} ms"


def report(title, a, b):
    ratios = [x / y for x, y in zip(a, b)]
    print(f"{title} ({len(a)} pairs)")
    print(f"  launcher  median {1000 * statistics.median(a):7.1f} ms  ({spread(a)})")
    print(f"  baseline  median {1000 * statistics.median(b):7.1f} ms  ({spread(b)})")
    print(f"  launcher/baseline: median of pairwise ratios {statistics.median(ratios):.3f}")


def main():
    WORK.mkdir(parents=True, exist_ok=True)
    wine.start()
    try:
        launch = ready_folder("game", ["@CBA", "@Bramble", "Addons", "Dta"])
        report("Time to game", *pairs(time_to_game, launch / LAUNCHER.name,
                                      launch / BASELINE_LAUNCH.name, launch))
        failure = ready_folder("no-cba", ["@Bramble", "Addons", "Dta"])
        report("Failure path, start to end", *pairs(time_to_end, failure / LAUNCHER.name,
                                                    failure / BASELINE_PAUSE.name, failure))
    finally:
        wine.stop()
    print(f"Sizes: launcher {LAUNCHER.stat().st_size} bytes, "
          f"baseline {BASELINE_LAUNCH.stat().st_size} bytes")


if __name__ == "__main__":
    main()
