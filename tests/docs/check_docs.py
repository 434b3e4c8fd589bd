#!/usr/bin/env python3
"""Checks the README and the pages of docs/: every relative link names a file
that exists, and every program that a heading of the README's usage section
names (in backticks) is a program of the build's program folder.

  check_docs.py --source TREE --bin FOLDER
  check_docs.py --self-test

Prints one line per fault and exits 1 when there is any.
"""
import argparse
import os
import re
import sys
import tempfile

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^\s*```")
USAGE_SECTION = "## Using the programs"


def prose_lines(text):
    """The lines outside fenced code blocks, with their numbers."""
    inside = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            inside = not inside
            continue
        if not inside:
            yield number, line


def link_faults(path, root):
    faults = []
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for number, line in prose_lines(text):
        for target in LINK.findall(line):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
                continue  # an address with a scheme, or a place in the same page
            file_part = target.split("#", 1)[0]
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), file_part))
            if not os.path.exists(resolved):
                faults.append("%s:%d: link to %s: no such file" % (os.path.relpath(path, root), number, target))
            elif not os.path.realpath(resolved).startswith(os.path.realpath(root) + os.sep):
                faults.append("%s:%d: link to %s: outside the tree" % (os.path.relpath(path, root), number, target))
    return faults


def usage_programs(readme):
    """The programs the headings of the usage section name, in backticks."""
    programs = []
    inside = False
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    for _, line in prose_lines(text):
        if line.startswith("## "):
            inside = line.strip() == USAGE_SECTION
        elif inside and line.startswith("### "):
            programs += re.findall(r"`([^`\s/]+)`", line)
    return programs


def check(root, bin_folder):
    faults = []
    readme = os.path.join(root, "README.md")
    pages = [readme]
    docs = os.path.join(root, "docs")
    for folder, _, files in os.walk(docs):
        pages += [os.path.join(folder, f) for f in sorted(files) if f.endswith(".md")]
    for page in pages:
        faults += link_faults(page, root)
    programs = usage_programs(readme)
    if not programs:
        faults.append("README.md: no program named in the headings of \"%s\"" % USAGE_SECTION)
    for program in programs:
        path = os.path.join(bin_folder, program)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            faults.append("README.md: program %s is not in %s" % (program, bin_folder))
    return faults


def self_test():
    """The checker finds a broken link, a link out of the tree and a missing program, and passes a sound tree."""
    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(scratch, "tree")
        os.makedirs(os.path.join(scratch, "elsewhere"))
        with open(os.path.join(scratch, "elsewhere", "x.md"), "w") as f:
            f.write("outside\n")
        os.makedirs(os.path.join(root, "docs"))
        os.makedirs(os.path.join(root, "bin"))
        with open(os.path.join(root, "bin", "prog"), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(root, "bin", "prog"), 0o755)
        with open(os.path.join(root, "docs", "a.md"), "w") as f:
            f.write("[back](../README.md#top) [web](https://example.invalid/x) [here](#x)\n"
                    "```\n[in code](nowhere.md)\n```\n")
        readme = ("# T\n[a](docs/a.md)\n## Using the programs\n### The thing: `prog`\n"
                  "```sh\nbin/prog\n```\n## Other\n### `notaprogram`\n")
        with open(os.path.join(root, "README.md"), "w") as f:
            f.write(readme)
        bin_folder = os.path.join(root, "bin")
        sound = check(root, bin_folder)
        if sound:
            return ["a sound tree gave: %s" % sound]
        with open(os.path.join(root, "README.md"), "w") as f:
            f.write(readme.replace("### The thing: `prog`", "### The thing: `prog`, `gone`") +
                    "[b](docs/b.md) [out](../elsewhere/x.md)\n")
        faults = check(root, bin_folder)
        expected = ["README.md:10: link to docs/b.md: no such file",
                    "README.md:10: link to ../elsewhere/x.md: outside the tree",
                    "README.md: program gone is not in %s" % bin_folder]
        if sorted(faults) != sorted(expected):
            return ["a faulty tree gave %s" % faults]
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source")
    parser.add_argument("--bin")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    faults = self_test() if args.self_test else check(args.source, args.bin)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
