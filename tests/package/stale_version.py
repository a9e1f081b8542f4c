"""Finds a version left behind in what ships: every file under each DIR,
gzip members read through, searched as bytes for VERSION as text (ASCII)
and as Windows' UTF-16 text (the exe's version strings), and for its
four-part form (VERSION.0, the exe's and the manifest's).
    python3 stale_version.py VERSION DIR...
Prints each file and the text around each hit; exits 1 on any, or when
no file was found to search."""
import gzip
import os
import re
import sys


def pattern(version, encoding):
    # Not a part of a longer number: 11.0.0 or 1.0.01 are not 1.0.0.
    digit = "[0-9]".encode(encoding) if encoding == "ascii" else b"(?:[0-9]\x00)"
    dot = re.escape(".".encode(encoding))
    text = re.escape(version.encode(encoding))
    return re.compile(b"(?<!" + digit + b")(?<!" + dot + b")" + text + b"(?!" + digit + b")")


def main():
    version, dirs = sys.argv[1], sys.argv[2:]
    patterns = [pattern(version, "ascii"), pattern(version, "utf-16-le")]
    hits = 0
    files = 0
    for top in dirs:
        for folder, _, names in os.walk(top):
            for name in sorted(names):
                path = os.path.join(folder, name)
                if os.path.islink(path):
                    continue
                files += 1
                with open(path, "rb") as f:
                    data = f.read()
                if name.endswith(".gz"):
                    data = gzip.decompress(data)
                for p in patterns:
                    for m in p.finditer(data):
                        hits += 1
                        around = data[max(m.start() - 40, 0):m.end() + 40]
                        print(f"{os.path.relpath(path, top)}: {around!r}")
    print(f"{files} files searched for {version}: {hits} found")
    # Nothing searched proves nothing.
    sys.exit(1 if hits or not files else 0)


main()
