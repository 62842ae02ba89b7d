#!/usr/bin/env python3
"""Re-parses a repacked message with Python's email package and prints,
as JSON: the subject, the part tree (content type, disposition, file
name, Content-ID), the decoded text of every text/plain and text/html
part, and writes the zip attachment (if any) to argv[2]."""
import email
import email.policy
import json
import sys

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_bytes(f.read(), policy=email.policy.default)
out = {"subject": str(msg["subject"]), "parts": [], "plain": [], "html": []}


def walk(part, depth):
    out["parts"].append(
        {
            "depth": depth,
            "type": part.get_content_type(),
            "disposition": part.get_content_disposition(),
            "filename": part.get_filename(),
            "cid": part.get("content-id"),
        }
    )
    if part.is_multipart():
        for sub in part.iter_parts():
            walk(sub, depth + 1)
        return
    if part.get_content_type() == "text/plain":
        out["plain"].append(part.get_content())
    elif part.get_content_type() == "text/html":
        out["html"].append(part.get_content())
    elif part.get_content_type() == "application/zip" and len(sys.argv) > 2:
        with open(sys.argv[2], "wb") as z:
            z.write(part.get_payload(decode=True))


walk(msg, 0)
print(json.dumps(out, sort_keys=True, ensure_ascii=False))
