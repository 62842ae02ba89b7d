#!/usr/bin/env python3
"""Reads a zip archive with Python's zipfile and prints, as JSON, its
comment and, per entry, the name, flag bits, compression method and
SHA-256 of the content (read with the password given as argv[2])."""
import hashlib
import json
import sys
import zipfile

path = sys.argv[1]
password = sys.argv[2].encode() if len(sys.argv) > 2 else None
out = {"entries": []}
with zipfile.ZipFile(path) as z:
    out["comment"] = z.comment.decode("latin-1")
    for info in z.infolist():
        data = z.read(info, pwd=password)
        out["entries"].append(
            {
                "name": info.filename,
                "flags": info.flag_bits,
                "method": info.compress_type,
                "size": len(data),
                "sha256": hashlib.sha256(data).hexdigest(),
            }
        )
print(json.dumps(out, sort_keys=True))
