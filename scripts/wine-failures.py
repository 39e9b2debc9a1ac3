#!/usr/bin/env python3
"""Reads a ctest log (ctest --output-on-failure) and the list of the tests
that failed (Testing/Temporary/LastTestsFailed.log), and prints the names of
the failed tests, one a line, when every one of them failed in wine's own TLS
stack: its output holds wine's "GnuTLS error:" line or wine's report of a
crash ("wine: Unhandled"). Prints nothing and exits 1 when any failure shows
no such sign: that one is the program's, and no second try may hide it.

Usage: wine-failures.py CTEST_LOG LAST_TESTS_FAILED
"""
import re
import sys

WINE_SIGNS = ("GnuTLS error:", "wine: Unhandled")
RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#(\d+): (\S+) \.+.*\*\*\*")
BOUNDARY = re.compile(r"^\s*(Start\s+\d+:|\d+/\d+ Test\s+#\d+:)")


def failed_names(path):
    names = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            number, _, name = line.strip().partition(":")
            if number.isdigit() and name:
                names.append(name)
    return names


def outputs(log_path):
    """Each failed test's output block, by name."""
    blocks, current = {}, None
    with open(log_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = RESULT.match(line)
            if m:
                current = m.group(2)
                blocks[current] = []
                continue
            if BOUNDARY.match(line):
                current = None
            elif current:
                blocks[current].append(line)
    return {name: "".join(lines) for name, lines in blocks.items()}


def main():
    log_path, failed_path = sys.argv[1], sys.argv[2]
    names = failed_names(failed_path)
    blocks = outputs(log_path)
    if not names:
        return 1
    for name in names:
        text = blocks.get(name, "")
        if not any(sign in text for sign in WINE_SIGNS):
            print(f"wine-failures: {name} failed without a sign of wine's TLS stack", file=sys.stderr)
            return 1
    print("\n".join(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
