#!/usr/bin/python3
"""Compares a DNS message as a peer sent it with the same message written back
by the relay's codec, through dnspython, an independent reader.

    dns_sections.py ORIGINAL_HEX WRITTEN_HEX

Prints one line per section of the written message ("answer NAME TTL CLASS
TYPE RDATA", rdata in presentation form), then "ok" when every section, the
id and the flags (TC cleared) agree with the original; otherwise the
differences and exit status 1.
"""
import sys

import dns.flags
import dns.message


def sections(message):
    out = []
    for title, section in (("question", message.question), ("answer", message.answer),
                           ("authority", message.authority), ("additional", message.additional)):
        for rrset in section:
            if title == "question":
                out.append("question %s" % rrset.to_text().lstrip(";"))
            else:
                for line in rrset.to_text().splitlines():
                    out.append("%s %s" % (title, line))
    return out


def main():
    original = dns.message.from_wire(bytes.fromhex(sys.argv[1]))
    written = dns.message.from_wire(bytes.fromhex(sys.argv[2]))
    problems = []
    if written.id != original.id:
        problems.append("id %d instead of %d" % (written.id, original.id))
    if written.flags != original.flags & ~dns.flags.TC:
        problems.append("flags %#x instead of %#x" % (written.flags, original.flags & ~dns.flags.TC))
    if original.edns != written.edns or original.payload != written.payload:
        problems.append("EDNS differs")
    a, b = sections(original), sections(written)
    for line in b:
        print(line)
    if a != b:
        problems.append("sections differ:\n  " + "\n  ".join(a) + "\nwritten:\n  " + "\n  ".join(b))
    for p in problems:
        print(p)
    if problems:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
