#!/usr/bin/env python3
"""Checks loggable forms of URLs with Python's own URL splitter.

Usage: loggable_url_peer.py FILE
Each line of FILE is "URL<TAB>LOGGABLE<TAB>SECRET,SECRET...". urllib must read
the same scheme, host, port and path in both, no user or password in the
loggable form, every query and fragment item with a secret's name masked and
every other item unchanged, and none of the secrets anywhere in it.
Prints one line per mismatch, then "checked N".
"""
import re
import sys
import urllib.parse as up

WORDS = ("token", "code", "state", "sess", "sid", "pass", "pwd", "secret", "key", "sig", "auth", "ticket",
         "saml", "assertion")


def secret_name(name):
    n = up.unquote_plus(name).lower()
    return any(w in n for w in WORDS)


def check_items(original, logged):
    a, b = re.split("[&;]", original), re.split("[&;]", logged)
    if len(a) != len(b):
        return "item count"
    for x, y in zip(a, b):
        if "=" not in x:
            if x != y:
                return "item %r became %r" % (x, y)
            continue
        name, value = x.split("=", 1)
        want = name + "=" + ("***" if value and secret_name(name) else value)
        if y != want:
            return "item %r became %r, not %r" % (x, y, want)
    return None


def check(url, logged, secrets):
    i, o = up.urlsplit(url), up.urlsplit(logged)
    for part in ("scheme", "hostname", "port", "path"):
        if getattr(i, part) != getattr(o, part):
            return "%s %r became %r" % (part, getattr(i, part), getattr(o, part))
    if o.username is not None or o.password is not None:
        return "user or password kept"
    for part in ("query", "fragment"):
        problem = check_items(getattr(i, part), getattr(o, part))
        if problem:
            return part + ": " + problem
    for s in secrets:
        if s and s in logged:
            return "secret %r kept" % s
    return None


def main():
    count = 0
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            url, logged, secrets = line.rstrip("\n").split("\t")
            count += 1
            problem = check(url, logged, secrets.split(","))
            if problem:
                print("%s: %s -> %s" % (problem, url, logged))
    print("checked %d" % count)


if __name__ == "__main__":
    main()
