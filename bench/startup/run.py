#!/usr/bin/env python3
"""Start-up time and idle cost of the program against a bare WebKitGTK window.

Starts the bare window and the program alternately, each with a fresh data
folder, and prints the medians and ratios of:
  - time from launch to the first answered bridge call,
  - time from launch to the page's first contentful paint,
  - PSS of the process and every process it started after 10 s idle,
    with default compositing and with WEBKIT_DISABLE_COMPOSITING_MODE=1,
  - CPU time of that process tree over 20 s of idle (default compositing).

Run it under a display and a session bus, for example:
  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- python3 bench/startup/run.py build
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")

# Milestones (seconds after launch) of both programs and their pages, printed to
# split the time to the first paint into process start, navigation and page work.
PAGE_MILESTONES = (
    ("load-start", "load"),
    ("setup-done", "setup"),
    ("first-call", "call"),
    ("page-navigation-start", "nav"),
    ("page-response-end", "html"),
    ("page-dom-interactive", "interactive"),
    ("page-dom-content-loaded", "dcl"),
    ("page-fcp", "fcp"),
)


def children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(pid):
    kids = children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def pss_kb(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / TICK


def launch(binary, env):
    """Starts the program with its start-up trace on; returns the process, the marks (seconds
    after launch, filled as they come) and an event set once the first reply and the first
    paint are both in."""
    env = dict(env, BV_STARTUP_TRACE="1")
    start = time.time()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    marks = {}
    got_both = threading.Event()

    # Reads stderr to its end: a full pipe would stall the program being measured.
    def read_marks():
        for line in proc.stderr:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "startup-trace" and parts[1] not in marks:
                marks[parts[1]] = int(parts[2]) / 1000.0 - start
                if "first-reply" in marks and ("page-fcp" in marks or "first-paint" in marks):
                    got_both.set()

    threading.Thread(target=read_marks, daemon=True).start()
    return proc, marks, got_both


def wait_for_marks(proc, got_both, timeout):
    """Until both marks are in, the program has ended or the time is up."""
    deadline = time.time() + timeout
    while not got_both.wait(0.2) and proc.poll() is None and time.time() < deadline:
        pass


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def one_run(binary, compositing, measure_cpu, timeout):
    data = tempfile.mkdtemp(prefix="bv-startup-")
    env = dict(os.environ, XDG_DATA_HOME=data, HOME=data)
    if not compositing:
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
    else:
        env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
    start = time.time()
    proc, marks, got_both = launch(binary, env)
    try:
        wait_for_marks(proc, got_both, timeout)
        time.sleep(max(0.0, start + 10 - time.time()))
        pids = tree(proc.pid)
        # The paint's own time from the page's paint timing; the time its report reached
        # the program also waits for whatever script runs after the paint.
        paint = marks.get("page-fcp", marks.get("first-paint"))
        result = {"reply": marks.get("first-reply"), "paint": paint, "pss": pss_kb(pids) / 1024}
        for name, field in PAGE_MILESTONES:
            result[field] = marks.get(name)
        # performance.mark() entries of the page, for looking into a change.
        result.update({k: v for k, v in marks.items() if k.startswith("page-mark-")})
        if measure_cpu:
            before = cpu_seconds(pids)
            time.sleep(20)
            result["cpu"] = (cpu_seconds(tree(proc.pid)) - before) * 1000
        return result
    finally:
        stop(proc)
        shutil.rmtree(data, ignore_errors=True)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--timeout", type=float, default=30)
    args = ap.parse_args()
    programs = {
        "bare window": os.path.join(args.build, "bench", "bv_bare_window"),
        "this app": os.path.join(args.build, "brindlecot-vuzi"),
    }
    results = {name: {"default": [], "nocomp": []} for name in programs}
    for i in range(args.runs):
        for compositing, key in ((True, "default"), (False, "nocomp")):
            for name, binary in programs.items():
                r = one_run(binary, compositing, measure_cpu=compositing, timeout=args.timeout)
                results[name][key].append(r)
                print(f"run {i + 1} {key:7} {name:11} " + " ".join(
                    f"{k}={r[k]:.2f}" for k in ("reply", "paint", "pss", "cpu") if isinstance(r.get(k), float)), flush=True)

    rows = [
        ("first answered bridge call (s)", "default", "reply"),
        ("first contentful paint (s)", "default", "paint"),
        ("PSS after 10 s idle, default compositing (MB)", "default", "pss"),
        ("PSS after 10 s idle, compositing off (MB)", "nocomp", "pss"),
        ("CPU over 20 s idle (ms)", "default", "cpu"),
    ]
    print()
    # The paired ratio compares each run of the program with the bare window started
    # just before it, which follows a shared machine's load better than the medians.
    print("| figure | bare window | this app | ratio | paired ratio |")
    print("|---|---|---|---|---|")
    for label, key, field in rows:
        bare_runs = [r.get(field) for r in results["bare window"][key]]
        app_runs = [r.get(field) for r in results["this app"][key]]
        bare = median(bare_runs)
        app = median(app_runs)
        ratio = f"{app / bare:.2f}" if bare and app is not None else "-"
        pairs = median(a / b for a, b in zip(app_runs, bare_runs) if a is not None and b)
        paired = "-" if pairs is None else f"{pairs:.2f}"
        fmt = (lambda v: "-" if v is None else (f"{v:.2f}" if field in ("reply", "paint") else f"{v:.0f}"))
        print(f"| {label} | {fmt(bare)} | {fmt(app)} | {ratio} | {paired} |")

    print()
    print("| milestone, default compositing (s after launch) | bare window | this app |")
    print("|---|---|---|")
    for name, field in PAGE_MILESTONES:
        vals = [median(r.get(field) for r in results[p]["default"]) for p in programs]
        print(f"| {name} | " + " | ".join("-" if v is None else f"{v:.3f}" for v in vals) + " |")


if __name__ == "__main__":
    main()
