#!/usr/bin/env python3
"""Peer of UrlDecodeText: each line of the input file is the hex of a UTF-8
text; prints the hex of the UTF-8 of urllib's decoding of it, where every
escape stands for one byte read as one character (Latin-1)."""
import sys
import urllib.parse

with open(sys.argv[1], encoding="ascii") as f:
    for line in f:
        text = bytes.fromhex(line.strip()).decode("utf-8")
        print(urllib.parse.unquote(text, encoding="latin-1").encode("utf-8").hex())
