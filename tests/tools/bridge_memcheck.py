#!/usr/bin/env python3
"""Runs one shell test under valgrind and fails on any invalid read, write or free in the
script engine (strings included) that the program's own code led to.

Usage: bridge_memcheck.py TEST_BINARY GTEST_FILTER

WebKit's allocator hides a use after free (freed memory keeps its bytes for a while), so
the allocations go through the system's (Malloc=1) where valgrind sees them, and the script
engine runs without its JIT, which valgrind cannot follow. Only errors with a frame of the
script engine's and one of ours count: the dynamic loader's and the graphics driver's are not
this check's business.
"""
import os
import re
import subprocess
import sys
import tempfile

ERROR = re.compile(r"^==\d+== (Invalid (read|write|free)|Mismatched free|Source and destination overlap)")
OURS = "bv::"
ENGINE = "libjavascriptcoregtk"
# The dynamic loader's reads past a string's end, reported while the display library loads
# its driver: known to valgrind and harmless.
LOADER = re.compile(r"\(dl-[a-z-]+\.c:\d+\)|\b_dl_")


def main():
    binary, test_filter = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "valgrind.log")
        env = dict(os.environ, Malloc="1", JSC_useJIT="false")
        run = subprocess.run(
            ["valgrind", "--error-limit=no", "--num-callers=40", f"--log-file={log}", binary,
             f"--gtest_filter={test_filter}"],
            env=env,
        )
        with open(log, errors="replace") as f:
            lines = f.read().splitlines()

    found = []
    block = None
    for line in lines:
        if ERROR.match(line):
            block = [line]
        elif block is not None:
            if re.match(r"^==\d+== ?$", line):
                if (any(OURS in l for l in block) and any(ENGINE in l for l in block)
                        and not any(LOADER.search(l) for l in block)):
                    found.append(block)
                block = None
            else:
                block.append(line)
    for b in found:
        print("\n".join(b), "\n")
    print(f"{len(found)} invalid memory access(es) under the program's code; test exit code {run.returncode}")
    return 1 if found or run.returncode != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
