#!/usr/bin/env python3
"""Fails when a source of a lower layer includes a header of a higher one.

usage: include_layers.py SOURCE_DIR
platform/, gm/ and base/ sit below the library and the programs: none of their
files may include a header that lives only in l3vpn/, common/, agent/ or qhttpd/.
"""
import os
import re
import sys

LOWER = ("platform", "gm", "base")
HIGHER = ("l3vpn", "common", "agent", "qhttpd")
SOURCE = (".c", ".cc", ".cpp", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def files_under(top, folders):
    for folder in folders:
        for dirpath, _, names in os.walk(os.path.join(top, folder)):
            for name in names:
                if name.endswith(SOURCE):
                    yield os.path.join(dirpath, name)


def main(top):
    lower_headers = {os.path.basename(p) for p in files_under(top, LOWER)}
    higher_headers = {os.path.basename(p) for p in files_under(top, HIGHER)}
    upward = []
    for path in files_under(top, LOWER):
        with open(path, encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                header = os.path.basename(match.group(1))
                if header in higher_headers and header not in lower_headers:
                    upward.append(f"{os.path.relpath(path, top)}:{number}: {match.group(1)}")
    for line in upward:
        print(line)
    print(f"{len(upward)} includes of a higher layer's header")
    return 1 if upward else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
