#!/usr/bin/env python3
"""The browser panel's cost in the real program against a bare WebKitGTK window.

For each run, the program (through WebKitWebDriver, with --automation) and the bare
window (bench/startup/bare_window.cpp with BV_BARE_PANEL, driven by signals) each:
  - start with a fresh data folder and settle,
  - PSS of the process tree before the panel opens,
  - open the panel on a page served on 127.0.0.1: time to its first page loaded,
  - PSS with the page shown,
  - close the panel, settle, PSS after close, and the tree's process count.

The program's time runs from the page's browser_open call to the "browser://state"
event that reports the page loaded; the bare window's from the signal's handler to
the view's load-finished signal.

Run it under a display and a session bus, for example:
  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- python3 bench/browser/run.py build
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "startup"))
from run import pss_kb, tree  # noqa: E402  (the start-up benchmark's process-tree helpers)

PAGE = (
    "<!doctype html><html><head><meta charset=utf-8><title>Panel page</title>"
    "<style>body{font:16px sans-serif;margin:2em} li{margin:.3em 0}</style></head><body>"
    "<h1>Release notes</h1>"
    + "".join(f"<p>Paragraph {i}: the widget folds, unfolds and keeps its place.</p>" for i in range(40))
    + "<ul>" + "".join(f"<li><a href='/page?{i}'>Link {i}</a></li>" for i in range(40)) + "</ul>"
    "</body></html>"
).encode()


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(step)
    return None


class Marks:
    """Reads "startup-trace <mark> <ms>" lines from a child's stderr to its end."""

    def __init__(self, stream):
        self.marks = {}
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "startup-trace" and parts[1] not in self.marks:
                self.marks[parts[1]] = int(parts[2]) / 1000.0


def bare_run(binary, address, settle, timeout):
    data = tempfile.mkdtemp(prefix="bv-panel-bare-")
    env = dict(os.environ, BV_STARTUP_TRACE="1", BV_BARE_PANEL=address, XDG_DATA_HOME=data, HOME=data)
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    marks = Marks(proc.stderr)
    try:
        if not wait_until(lambda: "first-reply" in marks.marks, timeout):
            raise RuntimeError("the bare window never answered its first call")
        time.sleep(settle)
        before = pss_kb(tree(proc.pid))
        proc.send_signal(signal.SIGHUP)
        if not wait_until(lambda: "panel-loaded" in marks.marks, timeout):
            raise RuntimeError("the bare window's panel never loaded")
        first_page = marks.marks["panel-loaded"] - marks.marks["panel-open"]
        time.sleep(3)
        on = pss_kb(tree(proc.pid))
        proc.send_signal(signal.SIGUSR2)
        wait_until(lambda: "panel-closed" in marks.marks, timeout)
        time.sleep(settle)
        pids = tree(proc.pid)
        return {"first": first_page, "before": before / 1024, "on": on / 1024, "after": pss_kb(pids) / 1024,
                "procs": len(pids)}
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(data, ignore_errors=True)


class Driver:
    """WebKitWebDriver on a loopback port, and one session of the program on it."""

    def __init__(self, binary, data):
        self.port = free_port()
        env = dict(os.environ, XDG_DATA_HOME=data, HOME=data)
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(self._ready, 10, 0.1):
            raise RuntimeError("WebKitWebDriver did not start")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.abspath(binary), "args": ["--automation"]}}}}
        self.session = "/session/" + self.call("POST", "/session", caps)["value"]["sessionId"]

    def _ready(self):
        try:
            return self.call("GET", "/status") is not None
        except OSError:
            return False

    def call(self, method, path, body=None):
        data = None if method in ("GET", "DELETE") else json.dumps(body or {}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())

    def script(self, body, *args):
        return self.call("POST", self.session + "/execute/async", {
            "script": "const done = arguments[arguments.length - 1];" + body, "args": list(args)})["value"]

    def program_pid(self):
        for p in tree(self.proc.pid):
            try:
                with open(f"/proc/{p}/comm") as f:
                    if f.read().strip() == "brindlecot-vuzi":
                        return p
            except OSError:
                pass
        return None

    def close(self):
        try:
            self.call("DELETE", self.session)
        except OSError:
            pass
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# Opens the panel and answers once "browser://state" reports the page loaded.
OPEN = """
const address = arguments[0];
const t0 = performance.now();
let finished = false;
window.__BVZ__.listen('browser://state', (e) => {
  const s = e.payload;
  if (!finished && s.open && !s.loading && s.url.startsWith(address) && s.title === 'Panel page') {
    finished = true;
    done({ ms: performance.now() - t0 });
  }
});
window.__BVZ__.invoke('browser_open', { url: address }).catch((err) => { finished = true; done({ err: String(err) }); });
"""


def app_run(binary, address, settle, timeout):
    data = tempfile.mkdtemp(prefix="bv-panel-app-")
    driver = None
    try:
        driver = Driver(binary, data)
        pid = wait_until(driver.program_pid, timeout)
        if not pid:
            raise RuntimeError("the program did not start")
        ready = "done(!!window.__BVZ__ && !document.documentElement.hasAttribute('data-starting'));"
        if not wait_until(lambda: driver.script(ready), timeout, 0.2):
            raise RuntimeError("the program's page never became live")
        time.sleep(settle)
        before = pss_kb(tree(pid))
        opened = driver.script(OPEN, address)
        if "ms" not in opened:
            raise RuntimeError(f"browser_open: {opened}")
        time.sleep(3)
        on = pss_kb(tree(pid))
        closed = driver.script("window.__BVZ__.invoke('browser_close').then(() => done(true), (e) => done(String(e)));")
        if closed is not True:
            raise RuntimeError(f"browser_close: {closed}")
        time.sleep(settle)
        pids = tree(pid)
        return {"first": opened["ms"] / 1000, "before": before / 1024, "on": on / 1024, "after": pss_kb(pids) / 1024,
                "procs": len(pids)}
    finally:
        if driver:
            driver.close()
        shutil.rmtree(data, ignore_errors=True)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--settle", type=float, default=12, help="seconds before the first and after the last PSS")
    ap.add_argument("--timeout", type=float, default=90)
    args = ap.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    address = f"http://127.0.0.1:{server.server_address[1]}/page"
    programs = {
        "bare window": (bare_run, os.path.join(args.build, "bench", "bv_bare_window")),
        "this app": (app_run, os.path.join(args.build, "brindlecot-vuzi")),
    }
    results = {name: [] for name in programs}
    for i in range(args.runs):
        for name, (run, binary) in programs.items():
            r = run(binary, address, args.settle, args.timeout)
            results[name].append(r)
            print(f"run {i + 1} {name:11} first={r['first']:.3f}s before={r['before']:.0f} on={r['on']:.0f} "
                  f"after={r['after']:.0f} MB processes after close={r['procs']}", flush=True)
    server.shutdown()

    rows = [
        ("open to first page loaded (s)", "first", "{:.3f}"),
        ("PSS before open (MB)", "before", "{:.0f}"),
        ("PSS with the page shown (MB)", "on", "{:.0f}"),
        ("PSS after close (MB)", "after", "{:.0f}"),
        ("processes after close", "procs", "{:.0f}"),
    ]
    print()
    print("| figure | bare window | this app | ratio |")
    print("|---|---|---|---|")
    for label, field, fmt in rows:
        bare = median(r[field] for r in results["bare window"])
        app = median(r[field] for r in results["this app"])
        ratio = f"{app / bare:.2f}" if bare else "-"
        print(f"| {label} | {fmt.format(bare)} | {fmt.format(app)} | {ratio} |")
    print()
    print("| after close against before (median of each run's ratio) | bare window | this app |")
    print("|---|---|---|")
    paired = [median(r["after"] / r["before"] for r in results[n]) for n in programs]
    grown = [median(r["on"] - r["before"] for r in results[n]) for n in programs]
    print("| after / before | " + " | ".join(f"{v:.3f}" for v in paired) + " |")
    print("| page shown − before (MB) | " + " | ".join(f"{v:.0f}" for v in grown) + " |")


if __name__ == "__main__":
    main()
