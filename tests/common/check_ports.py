#!/usr/bin/env python3
"""The suite's own check that no test picks a port and hopes it stays free.

Every listening socket of a test comes from the shared kit (tests/common):
net.h binds port 0 and hands out the port the kernel gave, launch.h starts a
program that cannot do that on free ports and again on others when one was
taken. So, outside tests/common, no C++ file of tests/ or bench/ calls
bind() or listen() or names a free-port helper; a Python or JavaScript file
binds or listens only on port 0 (the Python and node tests start their
servers themselves). A line that goes through a retrying helper of its own
(./run.sh needs its ports in the configuration before the programs run)
carries the comment "ports: retried".

Usage: check_ports.py SOURCE_DIR     (exit status 1 and the lines, when any)
"""
import os
import re
import sys

MARK = "ports: retried"

CPP_RULES = [
    (re.compile(r"(?<![\w.>])(?<!std::)(?:::)?bind\s*\("), "bind() outside the kit: use korvane_test::LoopbackSocket"),
    (re.compile(r"(?<![\w.>])(?:::)?listen\s*\("), "listen() outside the kit: use korvane_test::LoopbackSocket or FakePeer"),
    (re.compile(r"\b(?:FreePort|FreeTcpUdpPort|freePort|free_port)\b"),
     "a free-port helper: bind port 0 (net.h) or use LaunchOnFreePorts (launch.h)"),
]
PY_RULES = [
    (re.compile(r"\.bind\(\(\s*[^,]+,(?!\s*0\s*\))"), "binds a port other than 0"),
    (re.compile(r"\b(?:make_server|create_server|HTTPServer|TCPServer|ThreadedMotoServer)\s*\((?![^)]*port\s*=\s*0)(?![^)]*\bsock\s*=)[^)]*\bport\b"),
     "a server on a port other than 0"),
]
JS_RULES = [
    (re.compile(r"\.listen\(\s*(?!0\s*[,)])[^)\s]"), "listens on a port other than 0"),
    (re.compile(r"\.bind\(\s*(?!0\s*[,)])[\w.]+\s*,\s*'127"), "binds a port other than 0"),
]


def code_lines(path, comment):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            if MARK in line:
                continue
            stripped = line.strip()
            if stripped.startswith(comment) or stripped.startswith("*") or stripped.startswith("/*"):
                continue
            yield number, line.split(" " + comment)[0] if comment == "#" else line.split("//")[0]


def check(source_dir):
    found = []
    for top in ("tests", "bench"):
        for folder, _, files in os.walk(os.path.join(source_dir, top)):
            if os.path.relpath(folder, source_dir) == os.path.join("tests", "common"):
                continue
            for name in sorted(files):
                path = os.path.join(folder, name)
                if name.endswith((".cpp", ".h")):
                    rules, comment = CPP_RULES, "//"
                elif name.endswith(".py"):
                    rules, comment = PY_RULES, "#"
                elif name.endswith(".js"):
                    rules, comment = JS_RULES, "//"
                else:
                    continue
                for number, line in code_lines(path, comment):
                    for pattern, why in rules:
                        if pattern.search(line):
                            found.append("%s:%d: %s\n    %s" % (os.path.relpath(path, source_dir), number, why,
                                                                line.strip()))
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    found = check(sys.argv[1])
    for f in found:
        print(f)
    if found:
        print("%d line(s) choose a port outside the kit (tests/common/net.h, launch.h)" % len(found))
        return 1
    print("no test chooses a port outside the kit")
    return 0


if __name__ == "__main__":
    sys.exit(main())
