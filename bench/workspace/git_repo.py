#!/usr/bin/env python3
"""A committed repository of N real files for the git benchmarks, made once and kept.

The files are copies of what installed Debian packages put under /usr (C headers, package
documentation, manual pages, Python sources), in rounds of folders copy0/, copy1/, ... until
N files are there. Nothing is downloaded. Usage: git_repo.py N FOLDER; FOLDER.ready marks a
finished repository, which later runs reuse.
"""
import os
import shutil
import subprocess
import sys

SOURCES = ["/usr/include", "/usr/share/doc", "/usr/share/man", "/usr/lib/python3"]
MAX_BYTES = 64 * 1024


def sources():
    found = []
    for top in SOURCES:
        for folder, dirs, files in os.walk(top):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(folder, name)
                try:
                    if os.path.isfile(path) and not os.path.islink(path) and os.path.getsize(path) <= MAX_BYTES:
                        found.append(path)
                except OSError:
                    pass
    return found


def main():
    count, out = int(sys.argv[1]), sys.argv[2]
    if os.path.exists(out + ".ready"):
        return
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    files = sources()
    for i in range(count):
        src = files[i % len(files)]
        dest = os.path.join(out, "copy%d" % (i // len(files)), src.lstrip("/"))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(src, dest)
    git = ["git", "-C", out, "-c", "user.name=Bench", "-c", "user.email=bench@localhost", "-c", "commit.gpgSign=false"]
    subprocess.run(git + ["init", "-q", "-b", "main"], check=True)
    subprocess.run(git + ["add", "-A"], check=True)
    subprocess.run(git + ["commit", "-q", "-m", "sources"], check=True)
    open(out + ".ready", "w").close()


if __name__ == "__main__":
    main()
