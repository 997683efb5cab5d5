#!/usr/bin/env python3
"""Memory of the program while `yes` runs in its terminal panel.

Starts the real program through WebKitWebDriver (as the real-window tests do), opens the
terminal panel, types `yes` and samples the proportional set size (PSS) of the program and of
its WebKit processes once a second. Run inside a display and a session bus:

    xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- \\
        python3 bench/exec/terminal_memory.py build/brindlecot-vuzi --seconds 30
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import tempfile
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "startup"))
from run import children_map, pss_kb, tree  # noqa: E402  (the start-up benchmark's process-tree helpers)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, env):
        self.port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.session = ""
        for _ in range(100):
            try:
                self.request("GET", "/status")
                return
            except OSError:
                time.sleep(0.1)
        raise SystemExit("WebKitWebDriver did not start")

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=120) as r:
            return json.loads(r.read() or b"{}").get("value")

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        self.session = "/session/" + self.request("POST", "/session", caps)["sessionId"]

    def script(self, body):
        return self.request("POST", self.session + "/execute/sync", {"script": body, "args": []})

    def wait_for(self, body, seconds=30):
        for _ in range(seconds * 10):
            try:
                value = self.script(body)
            except OSError:
                value = None
            if value is not None:
                return value
            time.sleep(0.1)
        raise SystemExit("the page never showed: " + body)

    def pass_legal_gate(self, seconds=30):
        """Ticks the first start's agreement and goes on, as a new user does."""
        self.wait_for("const b = document.querySelector('.legal-gate-card input[type=checkbox]');"
                      "if (!b || document.documentElement.hasAttribute('data-starting')) return null;"
                      "b.click(); return true;", seconds)
        self.script("document.querySelector('.legal-gate-card button.primary').click(); return true;")
        self.wait_for("return document.querySelector('.legal-gate') ? null : true;")

    def type_into(self, css, text):
        found = self.request("POST", self.session + "/element", {"using": "css selector", "value": css})
        element = next(iter(found.values()))
        self.request("POST", f"{self.session}/element/{element}/value", {"text": text})

    def close(self):
        try:
            if self.session:
                self.request("DELETE", self.session)
        finally:
            self.proc.terminate()
            self.proc.wait()


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def measure(driver_pid):
    """(program MB, WebKit processes MB) below the driver."""
    program = next((p for p in children_map().get(driver_pid, []) if comm(p).startswith("brindlecot")), None)
    if program is None:
        return 0.0, 0.0
    web = [p for p in tree(program) if comm(p).startswith("WebKit")]
    return pss_kb([program]) / 1024, pss_kb(web) / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default="build/brindlecot-vuzi")
    ap.add_argument("--seconds", type=int, default=30)
    args = ap.parse_args()
    home = tempfile.mkdtemp(prefix="bv-terminal-memory-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), SHELL="/bin/sh")
    driver = Driver(env)
    try:
        driver.start(os.path.abspath(args.binary))
        driver.pass_legal_gate()
        driver.script("[...document.querySelectorAll('.topbar .chip')].find((b) => b.textContent.includes('⌨'))"
                      ".click(); return true;")
        driver.wait_for("const r = document.querySelector('.terminal-host .xterm-rows');"
                        "return r && r.textContent.trim() !== '' ? true : null;")
        time.sleep(2)
        before = measure(driver.proc.pid)
        driver.type_into(".terminal-host textarea", "yes\ue007")
        samples = []
        start = time.time()
        for second in range(1, args.seconds + 1):
            time.sleep(max(0.0, start + second - time.time()))
            samples.append(measure(driver.proc.pid))
        print(f"| second | program PSS (MB) | WebKit PSS (MB) |")
        print("|---|---|---|")
        print(f"| before `yes` | {before[0]:.0f} | {before[1]:.0f} |")
        for second, (program, web) in enumerate(samples, 1):
            if second % 5 == 0 or second == args.seconds:
                print(f"| {second} | {program:.0f} | {web:.0f} |")
        print(f"| peak | {max(s[0] for s in samples):.0f} | {max(s[1] for s in samples):.0f} |")
    finally:
        driver.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
