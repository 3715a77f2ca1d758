#!/usr/bin/env python3
"""Lists the functions longer than a limit, longest first.

    scripts/long_functions.py [--limit LINES] [PATH...]   (default: 80, codec/)

A function's length counts the lines from its signature to its closing brace.
It relies on the tree's format (.clang-format): a function body's opening
brace stands on a line of its own, every other brace is attached, so a lone
"{" outside a function opens one.
"""
import argparse
import pathlib
import re
import sys

SOURCES = {".c", ".cc", ".cpp", ".h", ".inc"}


def code_only(text):
    """The text with comments and literals blanked, line breaks kept."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    return pattern.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def functions(path):
    lines = code_only(path.read_text(errors="replace")).split("\n")
    i = 0
    while i < len(lines):
        if lines[i].strip() != "{":
            i += 1
            continue
        # The signature: back to the line after the previous statement or brace.
        start = i
        while start > 0 and lines[start - 1].strip() and not re.search(r"[;{}]\s*$|^\s*#", lines[start - 1]):
            start -= 1
        signature = " ".join(l.strip() for l in lines[start:i])
        name = re.search(r"([~\w:]+)\s*\(", signature)
        depth, end = 0, i
        for end in range(i, len(lines)):
            depth += lines[end].count("{") - lines[end].count("}")
            if depth == 0:
                break
        if name:
            yield end - start + 1, start + 1, name.group(1)
        i = end + 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--limit", type=int, default=80)
    parser.add_argument("paths", nargs="*", default=["codec"])
    args = parser.parse_args()
    found = []
    for p in map(pathlib.Path, args.paths):
        files = sorted(f for f in p.rglob("*") if f.suffix in SOURCES) if p.is_dir() else [p]
        for f in files:
            if "tests" in f.parts:
                continue
            found += [(n, f"{f}:{line}", name) for n, line, name in functions(f) if n > args.limit]
    for n, where, name in sorted(found, key=lambda x: (-x[0], x[1])):
        print(f"{n:5d}  {where}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
