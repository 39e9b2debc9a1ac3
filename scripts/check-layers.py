#!/usr/bin/env python3
"""Proves that src/'s arrows only point down.

Reads every quoted #include of every file under src/ and fails when
- an include is not of the form "folder/file" with a folder of ours,
- a folder includes one that its layer may not (LAYERS below),
- a file of sources/ includes another source's file (a source includes
  within sources/ only its own header),
- files include each other, directly or around a circle: a header's
  includes and those of its .cpp count as the header's own.

Prints each violation and exits 1; else prints one line and exits 0.
"""
import os
import re
import sys

# What each folder may include besides itself, from the top down.
LAYERS = {
    "app": {"sources", "outputs", "pipeline", "archive", "convert", "page", "net", "base"},
    "sources": {"pipeline", "archive", "page", "net", "base"},
    "outputs": {"convert", "archive", "page", "base"},
    "pipeline": {"archive", "convert", "page", "net", "base"},
    "archive": {"page", "base"},
    "convert": {"page", "base"},
    "page": {"base"},
    "net": {"base"},
    "base": set(),
}
# src/main.cpp, the entry point, stands above every folder.
TOP = "main"

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]*)"', re.M)
FOLDER_FILE = re.compile(r"^([a-z]+)/([A-Za-z0-9_]+\.hpp)$")


def unit_of(rel):
    """The unit a file belongs to: folder/stem, a header with its .cpp."""
    stem, _ = os.path.splitext(rel)
    return stem


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    root = os.path.normpath(sys.argv[1] if len(sys.argv) > 1 else root)
    files = []
    for dirpath, _, names in os.walk(root):
        for name in names:
            if name.endswith((".cpp", ".hpp")):
                files.append(os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/"))
    files.sort()

    problems = []
    edges = {}  # unit -> {unit: the file and include that make the edge}
    for rel in files:
        parts = rel.split("/")
        folder = parts[0] if len(parts) == 2 else TOP
        if len(parts) > 2 or (len(parts) == 2 and parts[0] not in LAYERS):
            problems.append(f"{rel}: lies in no folder of a layer ({', '.join(sorted(LAYERS))})")
            continue
        if len(parts) == 1 and rel != "main.cpp":
            problems.append(f"{rel}: lies in no folder of a layer ({', '.join(sorted(LAYERS))})")
            continue
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            text = f.read()
        me = unit_of(rel)
        for target in INCLUDE.findall(text):
            m = FOLDER_FILE.match(target)
            if not m or m.group(1) not in LAYERS:
                problems.append(f'{rel}: includes "{target}" (not of the form folder/file.hpp with a folder of ours)')
                continue
            to = m.group(1)
            if not os.path.isfile(os.path.join(root, target)):
                problems.append(f'{rel}: includes "{target}" (no such file under src/)')
                continue
            if folder != TOP and to != folder and to not in LAYERS[folder]:
                problems.append(f"{rel}: includes {target} (folder {folder} may not include {to})")
            if folder == "sources" and to == "sources":
                own = unit_of(rel)
                if own.endswith("_test"):
                    own = own[: -len("_test")]
                if unit_of(target) != own:
                    problems.append(f"{rel}: includes {target} (a source includes no other source's files)")
            other = unit_of(target)
            if other != me:
                edges.setdefault(me, {}).setdefault(other, f"{rel} includes {target}")

    # Cycles between units, by depth-first search.
    WHITE, GREY, BLACK = 0, 1, 2
    colour = {}
    stack = []
    cycles = []

    def visit(u):
        colour[u] = GREY
        stack.append(u)
        for v in sorted(edges.get(u, {})):
            c = colour.get(v, WHITE)
            if c == WHITE:
                visit(v)
            elif c == GREY:
                loop = stack[stack.index(v):] + [v]
                cycles.append(loop)
        stack.pop()
        colour[u] = BLACK

    sys.setrecursionlimit(10000)
    for u in sorted(edges):
        if colour.get(u, WHITE) == WHITE:
            visit(u)
    for loop in cycles:
        steps = "; ".join(edges[a][b] for a, b in zip(loop, loop[1:]))
        problems.append(f"{loop[0]}: includes itself around a circle ({' -> '.join(loop)}: {steps})")

    for p in problems:
        print(p)
    if problems:
        print(f"check-layers: {len(problems)} wrong arrow(s) in {len(files)} files", file=sys.stderr)
        return 1
    print(f"check-layers: {len(files)} files, every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
