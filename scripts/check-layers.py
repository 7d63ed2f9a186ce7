#!/usr/bin/env python3
"""Checks that the native core's areas depend on each other one way only.

Each folder of src/ is one area and one library; its CMakeLists.txt names the areas it depends on
(`DEPS vc_<area> ...`). Every `#include "<area>/..."` of a file must name its own area or one the area
depends on, directly or through others, and the declared dependencies must form no cycle. Prints each
offending include and exits 1; prints nothing and exits 0 when the layout holds.
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
# The shell and the harness sit on top of everything and link the whole core.
TOP = {"shell", "harness"}


def declared_deps(area_dir):
    text = open(os.path.join(area_dir, "CMakeLists.txt"), encoding="utf-8").read()
    deps = set()
    for block in re.findall(r"\bDEPS\b([^)]*)\)", text):
        deps.update(re.findall(r"\bvc_([a-z]+)\b", block))
    return deps


def main():
    areas = sorted(d for d in os.listdir(ROOT) if os.path.isdir(os.path.join(ROOT, d)))
    problems = []
    stray = [f for f in os.listdir(ROOT) if os.path.isfile(os.path.join(ROOT, f)) and f != "main.cpp"]
    for f in sorted(stray):
        problems.append(f"src/{f}: a source file outside every area folder")
    deps = {}
    for a in areas:
        if a in TOP:
            deps[a] = set(areas) - TOP
            continue
        if not os.path.exists(os.path.join(ROOT, a, "CMakeLists.txt")):
            problems.append(f"src/{a}: no CMakeLists.txt")
            deps[a] = set()
            continue
        deps[a] = declared_deps(os.path.join(ROOT, a)) - {a}
        for d in sorted(deps[a] - set(areas)):
            problems.append(f"src/{a}/CMakeLists.txt: depends on vc_{d}, which is no area")

    # Transitive closure, and every cycle of declared dependencies.
    closure = {}
    for a in areas:
        seen, todo = set(), list(deps[a])
        while todo:
            d = todo.pop()
            if d in seen or d not in deps:
                continue
            seen.add(d)
            todo.extend(deps[d])
        closure[a] = seen
        if a in seen:
            problems.append(f"src/{a}/CMakeLists.txt: depends on itself through {sorted(deps[a])}")

    include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]+)"')
    for a in areas:
        for dirpath, _, files in os.walk(os.path.join(ROOT, a)):
            for f in sorted(files):
                if not f.endswith((".cpp", ".hpp", ".h")):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, os.path.join(ROOT, ".."))
                with open(path, encoding="utf-8") as fh:
                    for n, line in enumerate(fh, 1):
                        m = include.match(line)
                        if not m or m.group(1) not in deps:
                            continue
                        b = m.group(1)
                        if b != a and b not in closure[a]:
                            problems.append(f"{rel}:{n}: {a} includes {b}/{m.group(2)}, "
                                            f"but {a} does not depend on {b}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
