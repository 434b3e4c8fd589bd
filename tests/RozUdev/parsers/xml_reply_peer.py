#!/usr/bin/env python3
"""Checks the XML reply parser's answers with Python's own expat-based reader.

Usage: xml_reply_peer.py FILE
Each line of FILE holds tab-separated fields, each the hexadecimal form of its
UTF-8 text or "-" for none:
  document, token, limited, favourites, cluster URL, user, password, post data
where favourites is "name\\x1fvalue" entries joined by "\\x1e". Python reads the
document with xml.etree (expat) and works out each answer by the reply rules:
element texts trimmed of blanks, favourites keyed without regard to ASCII case
(the first spelling and place kept, the last value), hidden fields form-encoded.
Prints one line per mismatch, then "checked N".
"""
import sys
import urllib.parse
import xml.etree.ElementTree as ET

BLANKS = " \t\r\n"


def text_of(e):
    """An element's text as the tree keeps it: all its character data, trimmed; None when empty."""
    t = "".join(e.itertext()) if len(e) == 0 else (e.text or "") + "".join((c.tail or "") for c in e)
    t = t.strip(BLANKS)
    return t or None


def child_text(e):
    kids = list(e)
    return text_of(kids[0]) if kids else text_of(e)


def find(root, path):
    segs = path.split("\\")
    if len(segs) == 1:
        segs = [""] + segs
    e = root
    for s in segs[1:]:
        index = 0
        if "[" in s:
            s, _, rest = s.partition("[")
            index = int(rest[:-1])
        kids = [k for k in e if k.tag == s]
        if index >= len(kids):
            return None
        e = kids[index]
    return e


def token(root):
    t = root.find("token")
    return None if t is None else text_of(t)


def favourites(root):
    if not [k for k in root if k.tag == "favorite"]:
        return None, None
    limited = "0" if root.get("LIMITED") == "NO" else "1"
    entries = []  # [name, value], keyed by name.lower() (ASCII letters only)
    for fav in (k for k in root if k.tag == "favorite"):
        name = params = None
        for child in fav:
            if child.tag.lower() == "name":
                name = child_text(child)
            elif child.tag.lower() == "params":
                params = child_text(child)
            if name is not None and params is not None:
                key = name.encode().lower()
                for entry in entries:
                    if entry[0].encode().lower() == key:
                        entry[1] = params
                        break
                else:
                    entries.append([name, params])
    return limited, "\x1e".join(n + "\x1f" + v for n, v in entries)


def logon_form(root):
    t = find(root, "data\\type")
    if t is None or text_of(t) != "logon_form":
        return None, None, None, None
    i = 0
    while True:
        f = find(root, "data\\forms\\form[%d]" % i)
        if f is None or not f.get("id"):
            return None, None, None, None
        if f.get("id") == "logon":
            break
        i += 1
    base = "data\\forms\\form[%d]" % i
    a = find(root, base + "\\action")
    action = text_of(a) if a is not None else None
    user = password = None
    j = 0
    while True:
        n = find(root, base + "\\parameters\\parameter[%d]\\name" % j)
        if n is None or not text_of(n):
            break
        v = find(root, base + "\\parameters\\parameter[%d]\\value" % j)
        if text_of(n) == "username" and v is not None and text_of(v) is not None:
            user = text_of(v)
        if text_of(n) == "password" and v is not None and text_of(v) is not None:
            password = text_of(v)
        j += 1
    post = []
    j = 0
    while True:
        ty = find(root, base + "\\parameters\\parameter[%d]\\type" % j)
        if ty is None or not text_of(ty):
            break
        n = find(root, base + "\\parameters\\parameter[%d]\\name" % j)
        v = find(root, base + "\\parameters\\parameter[%d]\\value" % j)
        if text_of(ty) == "hidden" and n is not None and text_of(n) and v is not None:
            q = lambda s: urllib.parse.quote(s, safe="-._~")
            post.append(q(text_of(n)) + "=" + q(text_of(v) or ""))
        j += 1
    return action, user, password, "&".join(post) or None


def unhex(field):
    return None if field == "-" else bytes.fromhex(field).decode("utf-8")


def main():
    checked = 0
    with open(sys.argv[1], encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            fields = [unhex(x) for x in line.rstrip("\n").split("\t")]
            doc, got = fields[0], fields[1:]
            try:
                root = ET.fromstring(doc.lstrip("\0 \r\n"))
            except ET.ParseError:
                root = None
            if root is None:
                want = [None] * 7
            else:
                limited, favs = favourites(root)
                want = [token(root), limited, favs] + list(logon_form(root))
            if got != want:
                print("line %d: got %r, want %r" % (number, got, want))
            checked += 1
    print("checked %d" % checked)


if __name__ == "__main__":
    main()
