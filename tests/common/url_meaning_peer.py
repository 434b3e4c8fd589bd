"""Reads lines "URL<TAB>TARGET" (UTF-8) on stdin, where TARGET is the request
target the suite's URL splitter made of URL, and checks it with Python's own
URL functions: the path segments and the query pairs that a server reads from
TARGET are those of URL (dot segments resolved, the fragment left behind), and
TARGET holds only what RFC 3986 allows, with no escape of an unreserved
character. Prints one line per disagreement, then "checked N"."""
import re
import sys
from urllib.parse import parse_qsl, unquote_to_bytes, urlsplit

ALLOWED = re.compile(r"^(?:[A-Za-z0-9\-._~!$&'()*+,;=:@/?]|%[0-9A-F]{2})*$")
UNRESERVED_ESCAPE = re.compile(r"%(?:4[1-9A-F]|5[0-9A]|6[1-9A-F]|7[0-9A]|3[0-9]|2D|2E|5F|7E)")


def segments(path):
    """The decoded segments of an absolute path, "." and ".." resolved."""
    parts = (path or "/").split("/")
    out = []
    for i, s in enumerate(parts[1:]):
        last = i == len(parts) - 2
        if s in (".", ".."):
            if s == ".." and out:
                out.pop()
            if last:
                out.append("")
        else:
            out.append(s)
    return [unquote_to_bytes(s) for s in out]


def query(q):
    return parse_qsl(q, keep_blank_values=True)


def main():
    checked = 0
    for line in sys.stdin.buffer.read().decode("utf-8").split("\n"):
        if not line:
            continue
        url, target = line.split("\t")
        checked += 1
        original = urlsplit(url)
        sent = urlsplit("http://h" + target)
        problems = []
        if not ALLOWED.match(target):
            problems.append("characters")
        if UNRESERVED_ESCAPE.search(target):
            problems.append("unreserved escape")
        if segments(original.path) != segments(sent.path):
            problems.append("path %r %r" % (segments(original.path), segments(sent.path)))
        if query(original.query) != query(sent.query):
            problems.append("query")
        if sent.fragment:
            problems.append("fragment")
        if problems:
            print("bad: %r -> %r: %s" % (url, target, ", ".join(problems)))
    print("checked %d" % checked)


main()
