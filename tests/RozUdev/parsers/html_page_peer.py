#!/usr/bin/env python3
"""Checks the HTML page parser's answers with html5lib, an independent HTML5 parser.

Usage: html_page_peer.py FILE
Each line of FILE holds tab-separated fields, each the hexadecimal form of its
UTF-8 text or "-" for none: page, first form's action, refresh address, user
name, password. html5lib builds the page; the answers follow the page rules:
the first form's action attribute, the first input inside it named (or with
the id) "username" / "password", and the path and query of the first named
link whose name or id is "refresh_url", read on a page without an address.
Prints one line per mismatch, then "checked N".
"""
import re
import sys

import html5lib


def link_parts(href):
    ref = href.split("#", 1)[0]
    ref, q, query = ref.partition("?")
    search = "?" + query if query else ""
    m = re.match(r"[A-Za-z][A-Za-z0-9+.-]*:", ref)
    if m or ref.startswith("//"):
        rest = ref[m.end():] if m else ref
        if rest.startswith("//"):
            slash = rest.find("/", 2)
            rest = "" if slash < 0 else rest[slash:]
        return (rest[1:] if rest.startswith("/") else rest), search
    path = ref if ref.startswith("/") else "/" + ref
    return "blank" + path, search


def answers(page):
    doc = html5lib.parse(page, treebuilder="etree", namespaceHTMLElements=False)
    forms = [e for e in doc.iter() if e.tag == "form"]
    action = user = password = refresh = None
    if forms:
        form = forms[0]
        action = form.get("action", "")
        inputs = [e for e in form.iter() if e.tag == "input"]

        def value(name):
            for i in inputs:
                if i.get("name") == name or i.get("id") == name:
                    return i.get("value", "")
            return None
        user, password = value("username"), value("password")
    anchors = [e for e in doc.iter() if e.tag == "a" and e.get("name") is not None]
    for a in anchors:
        if a.get("name") == "refresh_url" or a.get("id") == "refresh_url":
            pathname, search = link_parts(a.get("href", ""))
            refresh = "/" + (pathname[6:] if len(pathname) > 6 and pathname.startswith("blank/") else pathname) + search
            break
    return [action, refresh, user, password]


def unhex(field):
    return None if field == "-" else bytes.fromhex(field).decode("utf-8")


def main():
    checked = 0
    with open(sys.argv[1], encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            fields = [unhex(x) for x in line.rstrip("\n").split("\t")]
            want = answers(fields[0])
            if fields[1:] != want:
                print("line %d: got %r, want %r for %r" % (number, fields[1:], want, fields[0]))
            checked += 1
    print("checked %d" % checked)


if __name__ == "__main__":
    main()
