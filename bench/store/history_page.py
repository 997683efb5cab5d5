#!/usr/bin/env python3
"""The conversation list as the page waits for it, in the real program on a year's data
file: `list_sessions` from the page's bridge to its parsed value, and a quick synchronous
call sent together with it.

Make the file with the history benchmark and keep it:
  BV_HISTORY_BENCH_KEEP=1 build/bench/bv_bench --benchmark_filter='BM_HistoryStartup/10'
then, under a display and a session bus:
  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- \
      python3 bench/store/history_page.py build /tmp/bv-history-bench-XXXX/sessions.sqlite3
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "exec"))
from terminal_memory import Driver  # noqa: E402

IDENTIFIER = "com.brindlecot.code"

LIST = ("const t = performance.now();"
        "return window.__BVZ__.invoke('list_sessions', {}).then((v) => [performance.now() - t, v.length]);")
BOTH = ("const t = performance.now(); const list = window.__BVZ__.invoke('list_sessions', {});"
        "return window.__BVZ__.invoke('get_access_settings', {}).then(() => {"
        "  const quick = performance.now() - t; return list.then(() => [quick, performance.now() - t]); });")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("data_file")
    ap.add_argument("--runs", type=int, default=11)
    args = ap.parse_args()
    home = tempfile.mkdtemp(prefix="bv-history-page-")
    data = os.path.join(home, "data", IDENTIFIER)
    os.makedirs(data, mode=0o700)
    shutil.copyfile(args.data_file, os.path.join(data, "sessions.sqlite3"))
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"))
    driver = Driver(env)
    try:
        driver.start(os.path.abspath(os.path.join(args.build, "brindlecot-vuzi")))
        driver.pass_legal_gate(60)
        lists, quick, beside = [], [], []
        for _ in range(args.runs):
            took, count = driver.script(LIST)
            lists.append(took)
            time.sleep(0.3)
            q, whole = driver.script(BOTH)
            quick.append(q)
            beside.append(whole)
            time.sleep(0.3)
        print(f"conversations listed: {count}")
        print("| figure (ms, from the page) | median | least | most |")
        print("|---|---|---|---|")
        for label, values in (("`list_sessions`", lists), ("a quick call sent with it", quick),
                              ("`list_sessions` sent with the quick call", beside)):
            print(f"| {label} | {statistics.median(values):.0f} | {min(values):.0f} | {max(values):.0f} |")
    finally:
        driver.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
