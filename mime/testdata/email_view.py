#!/usr/bin/env python3
"""Prints what Python's email package sees in a message file, depth-first:
  P|depth|content type|file name|decoded subject   (one line per part)
  H|depth|name|raw value                            (its header fields)
Raw values are unfolded: a line break and the blanks after it become one
space. Runs of white space in subjects are collapsed."""
import re
import sys
from email import message_from_binary_file, policy
from email.header import decode_header, make_header


def decoded(text):
    return str(make_header(decode_header(text)))


def walk(part, depth, out):
    subject = part.get("Subject")
    subject = " ".join(decoded(str(subject)).split()) if subject is not None else ""
    filename = part.get_filename() or ""
    if "=?" in filename:
        filename = decoded(filename)
    out.append("P|%d|%s|%s|%s" % (depth, part.get_content_type(), filename, subject))
    for name, value in part.items():
        value = re.sub(r"\r?\n[ \t]+", " ", str(value))
        out.append("H|%d|%s|%s" % (depth, name, value))
    if part.is_multipart():
        for p in part.get_payload():
            walk(p, depth + 1, out)


with open(sys.argv[1], "rb") as f:
    msg = message_from_binary_file(f, policy=policy.compat32)
out = []
walk(msg, 0, out)
sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8", "surrogateescape"))
