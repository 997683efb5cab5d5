#!/usr/bin/env python3
"""The program's start against a data file that holds a long history, beside its start on
an empty data folder: time from launch to the first answered bridge call and to the first
contentful paint, in turns, medians and the paired ratio.

The data file is copied into a fresh data folder for each run. Make it with the history
benchmark and keep it:
  BV_HISTORY_BENCH_KEEP=1 build/bench/bv_bench --benchmark_filter='BM_HistoryStartup/10'

Run it under a display and a session bus, for example:
  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- \
      python3 bench/startup/history_start.py build /tmp/bv-history-bench-XXXX/sessions.sqlite3
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402

IDENTIFIER = "com.brindlecot.code"


def one_start(binary, data_file, timeout):
    home = tempfile.mkdtemp(prefix="bv-history-start-")
    if data_file:
        folder = os.path.join(home, IDENTIFIER)
        os.makedirs(folder, mode=0o700)
        shutil.copyfile(data_file, os.path.join(folder, "sessions.sqlite3"))
    proc, marks, done = run.launch(binary, dict(os.environ, XDG_DATA_HOME=home, HOME=home))
    try:
        run.wait_for_marks(proc, done, timeout)
        return marks.get("first-reply"), marks.get("page-fcp", marks.get("first-paint"))
    finally:
        run.stop(proc)
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("data_file")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()
    binary = os.path.join(args.build, "brindlecot-vuzi")
    empty, full = [], []
    for i in range(args.runs):
        # Which goes first alternates, as the machine's speed drifts.
        order = [(None, empty), (args.data_file, full)]
        if i % 2:
            order.reverse()
        for data_file, into in order:
            into.append(one_start(binary, data_file, args.timeout))
        print(f"run {i + 1}: empty reply={empty[-1][0]} paint={empty[-1][1]}  "
              f"history reply={full[-1][0]} paint={full[-1][1]}", flush=True)
    for label, index in (("first answered bridge call (s)", 0), ("first contentful paint (s)", 1)):
        e = [r[index] for r in empty if r[index] is not None]
        f = [r[index] for r in full if r[index] is not None]
        pairs = [b[index] / a[index] for a, b in zip(empty, full) if a[index] and b[index] is not None]
        print(f"| {label} | {statistics.median(e):.3f} | {statistics.median(f):.3f} | "
              f"{statistics.median(pairs):.2f} |")


if __name__ == "__main__":
    main()
