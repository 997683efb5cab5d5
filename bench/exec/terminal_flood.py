#!/usr/bin/env python3
"""Floods of output in the terminal panel, beside a plain pty and tmux.

For each of five outputs, alternately in the real program's terminal panel (driven through
WebKitWebDriver, as the real-window tests do), in a plain pty (`script -qfc CMD /dev/null`,
its output drained into /dev/null) and in a detached tmux session of the panel's size:

  - the time from the command sent to its last line drawn: a sentinel printed after the
    output shows in the panel's rows (seen by a mutation observer in the page), `script` has
    ended, or `tmux capture-pane` shows it;
  - the command's own run time, written by the command's wrapper (the reader of a slow
    terminal holds the command itself);
  - in the panel: the page's frames while flooding (requestAnimationFrame), the terminal
    events the page received, how long a key typed mid-flood took the page to take and how
    long one terminal write took the backend to answer mid-flood.

With --calibrate, only the plain pty, alone and beside two processes that each work 2 ms about
sixty times a second (a quarter of one core in all): what light work beside it, such as a
window drawing, costs a command writing to a pty on this machine.

Medians of the runs, and the ratios to the plain pty. Inputs are generated once into a
cache folder. Run inside a display and a session bus:

    xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- \\
        python3 bench/exec/terminal_flood.py build/brindlecot-vuzi --runs 3
"""
import argparse
import contextlib
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from terminal_memory import Driver, comm  # noqa: E402  (the memory benchmark's WebKitWebDriver client)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "startup"))
from run import children_map, cpu_seconds, tree  # noqa: E402  (the start-up benchmark's process helpers)

# Never in any input, nor in the typed command line, so only the printed line matches.
SENTINEL = "@@END"

# The outputs: name, the command run.sh runs for it (a shell fragment; $D is the inputs folder).
OUTPUTS = (
    ("seq", "`seq 1 2000000`", 'seq 1 2000000'),
    ("lines", "`cat` of 50 MB of 100-character lines", 'cat "$D/lines.txt"'),
    ("long", "one 10 MB line", 'cat "$D/long.txt"'),
    ("colour", "21 MB of coloured build output", 'cat "$D/colour.txt"'),
    ("mix", "a 20 MB build-log mix", 'cat "$D/mix.txt"'),
    ("marks", "`cat` of 50 MB of 100-character lines with a \u2713 each", 'cat "$D/marks.txt"'),
    ("chinese", "`cat` of 200 MB of Chinese lines", 'cat "$D/chinese.txt"'),
    ("emoji", "`cat` of 200 MB of emoji lines", 'cat "$D/emoji.txt"'),
    ("combining", "`cat` of 200 MB of lines of letters with combining marks", 'cat "$D/combining.txt"'),
)

# Wide and combining text, one line of each (about 100 columns), for the 200 MB inputs and for
# `yes` in the Ctrl+C runs.
WIDE_LINES = {
    "chinese": "\u4e2d\u6587\u5b57\u7b26\u4e32\u6d4b\u8bd5\u8f93\u51fa" * 5 + " 0123456789",
    "emoji": "\U0001F680\U0001F600\U0001F389\U0001F525\u2705" * 9 + " 0123456789",
    "combining": "e\u0301o\u0308a\u030au\u0303n\u0303" * 18 + " 0123456789",
}

# Runs one output, times it and prints the sentinel. Inside tmux it then signals the bench,
# which still waits for the pane to show the sentinel.
RUN_SH = r"""#!/bin/sh
D=$(dirname "$0")
name=$1 tag=$2 timefile=$3
[ -n "$BV_FLOOD_SIZE" ] && stty $BV_FLOOD_SIZE 2>/dev/null
start=$(date +%s%N)
case $name in
{cases}
esac
end=$(date +%s%N)
echo "$start $end" > "$timefile"
printf '{sentinel} %s@@\n' "$tag"
[ -n "$TMUX" ] && tmux wait-for -S "bv-$tag"
exit 0
"""

ESC = "\x1b"


def write_lines(path):
    # 50 MB of 100-character lines (99 characters and the newline).
    body = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_=+" * 3
    with open(path, "w") as f:
        for block in range(500):
            f.write("".join(f"{block * 1000 + i:09d} {body[i % 60:i % 60 + 89]}\n" for i in range(1000)))


def write_marks(path):
    # The lines above, each with a check mark: text outside the narrowest ranges.
    body = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_=+" * 3
    with open(path, "w", encoding="utf-8") as f:
        for block in range(500):
            f.write("".join(f"{block * 1000 + i:09d} \u2713 {body[i % 60:i % 60 + 87]}\n" for i in range(1000)))


def write_wide(kind):
    def write(path):
        line = WIDE_LINES[kind]
        with open(path, "w", encoding="utf-8") as f:
            written, i = 0, 0
            while written < 200_000_000:
                block = "".join(f"{i + k:09d} {line}\n" for k in range(1000))
                f.write(block)
                written += len(block.encode("utf-8"))
                i += 1000
    return write


def write_long(path):
    chunk = "".join(chr(ord("a") + i % 26) for i in range(1024))
    with open(path, "w") as f:
        for _ in range(10 * 1024):
            f.write(chunk)
        f.write("\n")


def colour_block(i, rng):
    # A compiler's coloured log: progress lines, warnings with a source excerpt and a caret.
    src = f"src/exec/module_{i % 311}.cpp"
    line, col = rng.randint(1, 2000), rng.randint(1, 80)
    pct = i * 100 // 60000
    return (f"[{pct:3d}%] {ESC}[32mBuilding CXX object CMakeFiles/bv_core.dir/{src}.o{ESC}[0m\n"
            f"{ESC}[1m{src}:{line}:{col}:{ESC}[0m {ESC}[0;1;35mwarning: {ESC}[0m{ESC}[1munused variable "
            f"'count_{i}' [{ESC}[0;1;35m-Wunused-variable{ESC}[0m{ESC}[1m]{ESC}[0m\n"
            f" {line:5d} |   int count_{i} = compute({i}, {col});\n"
            f"       |       {ESC}[0;1;32m^~~~~~~~~{ESC}[0m\n"
            f"{ESC}[1m{src}:{line + 3}:{col}:{ESC}[0m {ESC}[0;1;36mnote: {ESC}[0mdeclared here\n")


def write_colour(path):
    rng = random.Random(108)
    size, i = 0, 0
    with open(path, "w") as f:
        while size < 21 * 1000 * 1000:
            block = colour_block(i, rng)
            f.write(block)
            size += len(block)
            i += 1


def mix_block(i, rng):
    kind = rng.randrange(10)
    if kind < 3:
        return f"[{i % 100:3d}%] Building CXX object src/part_{i}.o\n"
    if kind == 3:
        return "".join(f"\rDownloading pkg-{i}.tar.gz {p:3d}% [{'#' * (p // 5):<20}]" for p in range(0, 101, 5)) + "\n"
    if kind == 4:
        return f"{ESC}[32m[       OK ]{ESC}[0m Suite{i % 40}.Case{i} ({rng.randrange(200)} ms)\n"
    if kind == 5:
        return f"{ESC}[31m[  FAILED  ]{ESC}[0m Suite{i % 40}.Case{i}\n  Expected: {rng.random()}\n\n"
    if kind == 6:
        words = " ".join(f"-Iinclude/dir_{j}" for j in range(rng.randrange(10, 60)))
        return f"/usr/bin/c++ {words} -c src/part_{i}.cpp\n"
    if kind == 7:
        return f"{ESC}[1;33mwarning:{ESC}[0m deprecated call in {ESC}[4mpart_{i}.cpp{ESC}[24m line {rng.randrange(900)}\n"
    if kind == 8:
        return "\n"
    return f"{'=' * rng.randrange(1, 120)} step {i}\n"


def write_mix(path):
    rng = random.Random(20)
    size, i = 0, 0
    with open(path, "w") as f:
        while size < 20 * 1000 * 1000:
            block = mix_block(i, rng)
            f.write(block)
            size += len(block)
            i += 1


INPUTS = (("lines.txt", write_lines), ("long.txt", write_long), ("colour.txt", write_colour), ("mix.txt", write_mix), ("marks.txt", write_marks),
          ("chinese.txt", write_wide("chinese")), ("emoji.txt", write_wide("emoji")),
          ("combining.txt", write_wide("combining")))

# For --interrupt: `yes` of one line until Ctrl+C, then the sentinel (the trap runs once `yes`
# has ended and all it wrote has gone to the terminal).
INTERRUPT_SH = r"""#!/bin/sh
D=$(dirname "$0")
trap 'printf "{sentinel} %s@@\n" "$2"; exit 0' INT
yes "$(cat "$D/$1.line")"
"""


def prepare_inputs(folder):
    os.makedirs(folder, exist_ok=True)
    for name, write in INPUTS:
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            write(path + ".part")
            os.replace(path + ".part", path)
    for kind, line in WIDE_LINES.items():
        with open(os.path.join(folder, f"{kind}.line"), "w", encoding="utf-8") as f:
            f.write(line)
    with open(os.path.join(folder, "interrupt.sh"), "w") as f:
        f.write(INTERRUPT_SH.replace("{sentinel}", SENTINEL))
    cases = "\n".join(f"{name}) {command} ;;" for name, _, command in OUTPUTS)
    with open(os.path.join(folder, "run.sh"), "w") as f:
        f.write(RUN_SH.format(cases=cases, sentinel=SENTINEL))


def run_time(path):
    """The command's run time (s)."""
    start, end = command_span(path)
    return end - start


def command_span(path):
    """When the command started and ended (s since the epoch)."""
    with open(path) as f:
        start, end = f.read().split()
    return int(start) / 1e9, int(end) / 1e9


# --- the plain pty ---------------------------------------------------------------------

def plain_run(inputs, work, name, tag, size):
    timefile = os.path.join(work, f"time-{tag}")
    env = dict(os.environ, BV_FLOOD_SIZE=f"rows {size[0]} cols {size[1]}")
    start = time.time()
    subprocess.run(["script", "-qfc", f"sh {inputs}/run.sh {name} {tag} {timefile}", "/dev/null"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=env, check=True)
    return time.time() - start, run_time(timefile)


# --- tmux ------------------------------------------------------------------------------

class Tmux:
    def __init__(self, work, size):
        self.base = ["tmux", "-S", os.path.join(work, "tmux.sock"), "-f", "/dev/null"]
        env = dict(os.environ, SHELL="/bin/sh")
        env.pop("TMUX", None)
        subprocess.run(self.base + ["new-session", "-d", "-s", "bench", "-x", str(size[1]), "-y", str(size[0]),
                                    "/bin/sh"], env=env, check=True)
        subprocess.run(self.base + ["set-option", "-g", "history-limit", "5000"], check=True)

    def run(self, inputs, work, name, tag):
        timefile = os.path.join(work, f"time-{tag}")
        waiter = subprocess.Popen(self.base + ["wait-for", f"bv-{tag}"])
        start = time.time()
        subprocess.run(self.base + ["send-keys", "-t", "bench", f"sh {inputs}/run.sh {name} {tag} {timefile}",
                                    "Enter"], check=True)
        waiter.wait()
        # The command has printed the sentinel; the pane shows it once tmux has read it all.
        while f"{SENTINEL} {tag}@@" not in subprocess.run(self.base + ["capture-pane", "-p", "-t", "bench"],
                                                          capture_output=True, text=True).stdout:
            time.sleep(0.005)
        drawn = time.time() - start
        subprocess.run(self.base + ["send-keys", "-t", "bench", "clear", "Enter"], check=True)
        subprocess.run(self.base + ["clear-history", "-t", "bench"], check=True)
        return drawn, run_time(timefile)

    def close(self):
        subprocess.run(self.base + ["kill-server"], stderr=subprocess.DEVNULL)


# --- the panel -------------------------------------------------------------------------

# Installed once: counts the terminal events the page receives, keeps the panel's session id,
# and watches the panel's rows for a sentinel and the page's frames while asked to.
PAGE_PROBE = r"""
if (window.__bvFlood) return true;
const probe = { events: 0, chars: 0, id: null, want: null, seenAt: null, frames: [], watching: false,
                timeline: [] };
window.__bvFlood = probe;
window.__BVZ__.listen('terminal://data', (e) => {
  probe.events += 1;
  const p = e.payload || {};
  if (typeof p.data === 'string') probe.chars += p.data.length;
  if (probe.watching) {
    probe.timeline.push([performance.timeOrigin + performance.now(), (p.data || '').length, !!p.snapshot]);
  }
  if (p.id) probe.id = p.id;
});
const rows = () => document.querySelector('.terminal-host .xterm-rows');
const check = () => {
  const r = rows();
  if (probe.want && probe.seenAt === null && r && r.textContent.includes(probe.want)) {
    probe.seenAt = performance.timeOrigin + performance.now();
  }
};
new MutationObserver(check).observe(document.querySelector('.terminal-host'),
  { childList: true, subtree: true, characterData: true });
const frame = (t) => {
  if (probe.watching) { probe.frames.push(t); requestAnimationFrame(frame); }
};
probe.watch = (want) => {
  probe.want = want; probe.seenAt = null; probe.frames = []; probe.events = 0; probe.chars = 0;
  probe.timeline = [];
  probe.watching = true; requestAnimationFrame(frame);
  check();
};
probe.stop = () => { probe.watching = false; };
return true;
"""


def script_async(driver, body):
    return driver.request("POST", driver.session + "/execute/async", {"script": body, "args": []})


class Panel:
    def __init__(self, binary, home, height):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), SHELL="/bin/sh")
        self.driver = Driver(env)
        d = self.driver
        d.start(os.path.abspath(binary))
        d.pass_legal_gate()
        d.script("[...document.querySelectorAll('.topbar .chip')].find((b) => b.textContent.includes('⌨'))"
                 ".click(); return true;")
        d.wait_for("const r = document.querySelector('.terminal-host .xterm-rows');"
                   "return r && r.textContent.trim() !== '' ? true : null;")
        if height:
            # As the user drags the panel taller; the emulator fits itself and the shell is told.
            d.script(f"document.querySelector('.terminal-panel').style.height = '{height}px'; return true;")
        d.script(PAGE_PROBE)

    def pids(self):
        """The program's pid and its WebKit processes' pids."""
        program = next((p for p in children_map().get(self.driver.proc.pid, [])
                        if comm(p).startswith("brindlecot")), None)
        if program is None:
            return None, []
        return program, [p for p in tree(program) if comm(p).startswith("WebKit")]

    def cpu(self):
        """CPU seconds so far of the program and of its WebKit processes."""
        program, web = self.pids()
        if program is None:
            return 0.0, 0.0
        return cpu_seconds([program]), cpu_seconds(web)

    def size(self, work):
        """(rows, cols) the shell in the panel was given."""
        path = os.path.join(work, "panel-size")
        # The quotes split the sentinel, so only the printed line matches, not the typed one.
        self.type_line(f"stty size > {path}; echo {SENTINEL[:3]}''{SENTINEL[3:]} size@@")
        self.wait_seen(f"{SENTINEL} size@@", 60)
        with open(path) as f:
            rows, cols = f.read().split()
        return int(rows), int(cols)

    def type_line(self, text):
        self.driver.type_into(".terminal-host textarea", text + "\ue007")

    def wait_seen(self, want, timeout):
        d = self.driver
        d.script(f"window.__bvFlood.watch({want!r}); return true;")
        return d.wait_for("return window.__bvFlood.seenAt;", timeout)

    def run(self, inputs, work, name, tag, timeout, key_after, perf_file=None):
        d = self.driver
        timefile = os.path.join(work, f"time-{tag}")
        want = f"{SENTINEL} {tag}@@"
        # The line is typed first; the clock starts with the Enter that sends it.
        d.type_into(".terminal-host textarea", f"sh {inputs}/run.sh {name} {tag} {timefile}")
        d.script(f"window.__bvFlood.watch({want!r}); return true;")
        cpu_before = self.cpu()
        recorder = None
        if perf_file:
            program, web = self.pids()
            recorder = subprocess.Popen(["perf", "record", "-q", "-F", "499", "-g", "-o", perf_file,
                                         "-p", ",".join(str(p) for p in [program] + web)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        start = time.time()
        d.type_into(".terminal-host textarea", "\ue007")
        probes = {}
        if key_after is not None:
            time.sleep(max(0.0, start + key_after - time.time()))
            # A key typed mid-flood: how long the page took to take it (the WebDriver call
            # returns once the page has handled the key events) ...
            before = time.time()
            d.type_into(".terminal-host textarea", "x")
            probes["key"] = time.time() - before
            # ... and how long the backend took to answer a terminal write (Ctrl+U also drops
            # the typed x from the shell's line).
            probes["write"] = script_async(
                d,
                "const done = arguments[arguments.length - 1];"
                "const p = window.__bvFlood; const t = performance.now();"
                "window.__BVZ__.invoke('terminal_write', { id: p.id, data: '\\u0015' })"
                ".then(() => done(performance.now() - t), () => done(-1));") / 1000
        seen = d.wait_for("return window.__bvFlood.seenAt;", timeout) / 1000
        cpu_after = self.cpu()
        if recorder is not None:
            recorder.send_signal(signal.SIGINT)
            recorder.wait()
        state = d.script("const p = window.__bvFlood; p.stop();"
                         "return { events: p.events, chars: p.chars, frames: p.frames, timeline: p.timeline };")
        frames = state["frames"]
        gaps = [b - a for a, b in zip(frames, frames[1:])]
        drawn = seen - start
        ended = command_span(timefile)[1] - start
        # Each data event as it reached the page: seconds after the Enter, characters, whether
        # it was a screen sent in place of missed output.
        probes["timeline"] = [(at / 1000 - start, chars, snapshot) for at, chars, snapshot in state["timeline"]]
        probes["ended"] = ended
        probes.update(events=state["events"], chars=state["chars"],
                      program_cpu=cpu_after[0] - cpu_before[0], web_cpu=cpu_after[1] - cpu_before[1],
                      fps=len(frames) / drawn if drawn > 0 else 0.0,
                      gap=max(gaps) / 1000 if gaps else drawn)
        self.type_line("clear")
        self.settle()
        return drawn, run_time(timefile), probes

    def settle(self, quiet=0.01, longest=5.0):
        """Waits until the program and its page use next to no processor (the history that follows
        a flood drawn, the clear done), so the next run, plain or not, does not share the machine
        with this one's tail."""
        until = time.time() + longest
        before = sum(self.cpu())
        while time.time() < until:
            time.sleep(0.1)
            now = sum(self.cpu())
            if now - before < quiet:
                return
            before = now

    def close(self):
        self.driver.close()


# A light load shaped like a window redrawing: 2 ms of work about sixty times a second.
LIGHT_LOAD = """
import time
while True:
    t = time.perf_counter()
    while time.perf_counter() - t < 0.002:
        pass
    time.sleep(0.014)
"""


@contextlib.contextmanager
def light_load():
    busy = [subprocess.Popen([sys.executable, "-c", LIGHT_LOAD]) for _ in range(2)]
    try:
        time.sleep(0.2)
        yield
    finally:
        for b in busy:
            b.kill()
            b.wait()


def calibrate(inputs, work, outputs, runs, size):
    """The plain pty alone and beside two processes of light, periodic work, alternately: what
    other work on the machine (a window drawing, say) costs a command writing to a pty here."""
    print("| output | plain pty command alone (s) | beside a light load (s) | ratio |")
    print("|---|---|---|---|")
    for name, label, _ in outputs:
        alone, loaded = [], []
        for n in range(runs):
            # Alternately first, as in the main runs.
            for under_load in ((False, True) if n % 2 == 0 else (True, False)):
                tag = f"{name}{n}{'cb' if under_load else 'ca'}"
                with light_load() if under_load else contextlib.nullcontext():
                    (loaded if under_load else alone).append(plain_run(inputs, work, name, tag, size)[1])
        a, b = median(alone), median(loaded)
        print(f"| {label} | {a:.3f} | {b:.3f} | {b / a:.2f}× |", flush=True)


# --- Ctrl+C during a flood --------------------------------------------------------------

def plain_interrupt(inputs, kind, tag, after, size):
    """Seconds from Ctrl+C (`after` s into `yes`) to the sentinel read, in a plain pty."""
    env = dict(os.environ, BV_FLOOD_SIZE=f"rows {size[0]} cols {size[1]}")
    proc = subprocess.Popen(["script", "-qfc", f"stty rows {size[0]} cols {size[1]}; sh {inputs}/interrupt.sh {kind} {tag}",
                             "/dev/null"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    want = f"{SENTINEL} {tag}@@".encode()
    start = time.time()
    pressed = None
    tail = b""
    os.set_blocking(proc.stdout.fileno(), False)
    while True:
        if pressed is None and time.time() >= start + after:
            proc.stdin.write(b"\x03")
            proc.stdin.flush()
            pressed = time.time()
        try:
            chunk = os.read(proc.stdout.fileno(), 1 << 20)
        except BlockingIOError:
            time.sleep(0.001)
            continue
        if not chunk:
            break
        tail = (tail + chunk)[-256:]
        if pressed is not None and want in tail:
            seen = time.time()
            break
    proc.stdin.close()
    proc.kill()
    proc.wait()
    return seen - pressed


def tmux_interrupt(tmux, inputs, kind, tag, after):
    base = tmux.base
    subprocess.run(base + ["send-keys", "-t", "bench", f"sh {inputs}/interrupt.sh {kind} {tag}", "Enter"], check=True)
    time.sleep(after)
    pressed = time.time()
    subprocess.run(base + ["send-keys", "-t", "bench", "C-c"], check=True)
    while f"{SENTINEL} {tag}@@" not in subprocess.run(base + ["capture-pane", "-p", "-t", "bench"],
                                                      capture_output=True, text=True).stdout:
        time.sleep(0.005)
    seen = time.time()
    subprocess.run(base + ["send-keys", "-t", "bench", "clear", "Enter"], check=True)
    subprocess.run(base + ["clear-history", "-t", "bench"], check=True)
    return seen - pressed


def panel_interrupt(panel, inputs, kind, tag, after, timeout):
    d = panel.driver
    want = f"{SENTINEL} {tag}@@"
    d.type_into(".terminal-host textarea", f"sh {inputs}/interrupt.sh {kind} {tag}")
    d.script(f"window.__bvFlood.watch({want!r}); return true;")
    d.type_into(".terminal-host textarea", "\ue007")
    time.sleep(after)
    pressed = time.time()
    d.type_into(".terminal-host textarea", "\ue009c\ue000")
    seen = d.wait_for("return window.__bvFlood.seenAt;", timeout) / 1000
    d.script("window.__bvFlood.stop(); return true;")
    panel.type_line("clear")
    panel.settle()
    return seen - pressed


def interrupt(panel, tmux, inputs, runs, after, timeout, size):
    print("| text | plain pty (s) | panel (s) | tmux (s) |")
    print("|---|---|---|---|")
    for kind in WIDE_LINES:
        got = {"plain": [], "panel": [], "tmux": []}
        for n in range(runs):
            for who in (["panel", "plain", "tmux"] if n % 2 == 0 else ["tmux", "plain", "panel"]):
                tag = f"{kind}{n}{who[:2]}i"
                if who == "panel":
                    got[who].append(panel_interrupt(panel, inputs, kind, tag, after, timeout))
                elif who == "plain":
                    got[who].append(plain_interrupt(inputs, kind, tag, after, size))
                elif tmux is not None:
                    got[who].append(tmux_interrupt(tmux, inputs, kind, tag, after))
        tmux_cell = f"{median(got['tmux']):.3f}" if got["tmux"] else "—"
        print(f"| {kind} | {median(got['plain']):.3f} | {median(got['panel']):.3f} | {tmux_cell} |", flush=True)


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default="build/brindlecot-vuzi")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default="", help="comma-separated output names: " +
                    ",".join(n for n, _, _ in OUTPUTS))
    ap.add_argument("--inputs", default=os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                                                    "bv-terminal-flood"))
    ap.add_argument("--timeout", type=int, default=600, help="seconds a panel run may take")
    ap.add_argument("--key-after", type=float, default=0.5,
                    help="seconds into each panel run to type a key (negative: none)")
    ap.add_argument("--no-tmux", action="store_true")
    ap.add_argument("--panel-height", type=int, default=0, help="the panel's height in pixels (default: its own)")
    ap.add_argument("--timeline", action="store_true",
                    help="print the data events each panel run's page received, with their times")
    ap.add_argument("--calibrate", action="store_true",
                    help="only the plain pty, alone and beside a light periodic load (no window needed)")
    ap.add_argument("--interrupt", type=float, default=0.0,
                    help="only Ctrl+C this many seconds into `yes` of Chinese, emoji and combining text: "
                         "the time until the line printed after it shows")
    ap.add_argument("--perf", default="", help="folder for `perf record` files of each output's first panel run")
    args = ap.parse_args()
    only = set(filter(None, args.only.split(",")))
    outputs = [o for o in OUTPUTS if not only or o[0] in only]
    inputs = os.path.abspath(args.inputs)
    if args.perf:
        os.makedirs(args.perf, exist_ok=True)
    prepare_inputs(inputs)

    work = tempfile.mkdtemp(prefix="bv-terminal-flood-")
    if args.calibrate:
        try:
            calibrate(inputs, work, outputs, args.runs, (24, 132))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return
    panel = tmux = None
    results = {}
    try:
        panel = Panel(args.binary, os.path.join(work, "home"), args.panel_height)
        size = panel.size(work)
        if not args.no_tmux:
            tmux = Tmux(work, size)
        print(f"panel size {size[1]}x{size[0]}; load {os.getloadavg()[0]:.1f}", flush=True)
        if args.interrupt > 0:
            interrupt(panel, tmux, inputs, args.runs, args.interrupt, args.timeout, size)
            return
        for name, label, _ in outputs:
            r = results[name] = {"panel": [], "plain": [], "tmux": [], "probes": [], "load": []}
            for n in range(args.runs):
                r["load"].append(os.getloadavg()[0])
                # Alternate which goes first, so a change in the machine's load falls on both.
                order = ["panel", "plain", "tmux"] if n % 2 == 0 else ["tmux", "plain", "panel"]
                for who in order:
                    tag = f"{name}{n}{who[:2]}"
                    if who == "panel":
                        key_after = args.key_after if args.key_after >= 0 else None
                        perf_file = os.path.join(os.path.abspath(args.perf), f"{name}.data") if args.perf and n == 0 else None
                        drawn, own, probes = panel.run(inputs, work, name, tag, args.timeout, key_after, perf_file)
                        r["probes"].append(probes)
                        if args.timeline:
                            print(f"  {name} run {n + 1} panel: command ended {probes['ended']:.2f} s; events "
                                  "(s after Enter, characters, S for a screen): " +
                                  ", ".join(f"{t:.2f}/{c}{'S' if snap else ''}" for t, c, snap in probes["timeline"]),
                                  flush=True)
                    elif who == "plain":
                        drawn, own = plain_run(inputs, work, name, tag, size)
                    elif tmux is not None:
                        drawn, own = tmux.run(inputs, work, name, tag)
                    else:
                        continue
                    r[who].append((drawn, own))
                    print(f"  {name} run {n + 1} {who}: drawn {drawn:.2f} s, command {own:.2f} s", flush=True)
    finally:
        if tmux is not None:
            tmux.close()
        if panel is not None:
            panel.close()
        shutil.rmtree(work, ignore_errors=True)

    print()
    print("| output | plain pty: drawn / command (s) | panel: drawn / command (s) | panel / plain | "
          "command panel / plain | tmux: drawn / command (s) | tmux / plain: drawn / command | load |")
    print("|---|---|---|---|---|---|---|---|")
    for name, label, _ in outputs:
        r = results[name]
        pd, pc = median([x[0] for x in r["plain"]]), median([x[1] for x in r["plain"]])
        qd, qc = median([x[0] for x in r["panel"]]), median([x[1] for x in r["panel"]])
        td, tc = median([x[0] for x in r["tmux"]]), median([x[1] for x in r["tmux"]])
        tmux_cells = f"{td:.2f} / {tc:.2f} | {td / pd:.1f}× / {tc / pc:.2f}×" if r["tmux"] else "— | —"
        print(f"| {label} | {pd:.2f} / {pc:.2f} | {qd:.2f} / {qc:.2f} | {qd / pd:.1f}× | {qc / pc:.2f}× | "
              f"{tmux_cells} | {min(r['load']):.1f}–{max(r['load']):.1f} |")
    print()
    print("| output | page frames a second | longest frame gap (s) | key taken by the page (s) | "
          "terminal write answered (s) | data events | characters in events | CPU program / web (s) |")
    print("|---|---|---|---|---|---|---|---|")
    for name, label, _ in outputs:
        p = results[name]["probes"]
        m = {k: median([x[k] for x in p if k in x])
             for k in ("fps", "gap", "key", "write", "events", "chars", "program_cpu", "web_cpu")}
        key = "—" if m["key"] != m["key"] else f"{m['key']:.2f}"  # NaN: no key was typed
        write = "—" if m["write"] != m["write"] else f"{m['write']:.2f}"
        print(f"| {label} | {m['fps']:.1f} | {m['gap']:.2f} | {key} | {write} | "
              f"{m['events']:.0f} | {m['chars']:.0f} | {m['program_cpu']:.1f} / {m['web_cpu']:.1f} |")


if __name__ == "__main__":
    main()
