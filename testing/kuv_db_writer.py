#!/usr/bin/env python3
"""Builds signed URL-category database files (".kuv") for the tests.

    kuv_db_writer.py DESCRIPTION.json OUTPUT.kuv
    kuv_db_writer.py DESCRIPTIONS.json OUTPUT_DIR   (a list, each with "file")

prints a JSON object {"records": {label: record id}, "header_length": H,
"size": S}. The description:

  {"name": "adult", "timestamp": [2015, 6, 1, 13, 4, 0],
   "sections": {"<slot>": SECTION, ...},
   "n_slots": N,                      # default: highest slot + 1
   "slot_offsets": {"<slot>": offset or "H+1"-style delta},  # after layout
   "magic": "hex", "body_hex": "hex",   # whole pre-trailer bytes, for odd headers
   "signature": "good" | "zeros" | "r_zero" | "r_q" | "r_q_minus_1" | "s_zero" |
                "s_above_q" | "big_endian" | "sha1" | "h_big_endian",
   "flip_byte": offset,               # changed after signing
   "truncate": length}                # the output cut after signing

SECTION is {"raw": "hex"} or, by the slot's type (slot i has type min(i, 10)):
  1  {"strings": [text or {"text", "label"}]}             (file order kept)
  2  {"ipv4": [{"addr", "label"}]}                        (sorted)
  3  {"ipv6": [{"addr", "label"}]}                        (digests, sorted)
  4  {"urls": [{"key", "level", "plen", "label"}]}        (grouped in runs, sorted)
     an entry may give {"ip": "1.2.3.4", "path": "/a"} instead of "key":
     level 255 (IPv4) or 254 (IPv6), the digest of address bytes + path
  5  like 4, every entry with "groups": [[param text, ...], ...] (and
     optionally "group_offset", "group_count" written instead of the real ones);
     slot 0 (parameter groups) is then built unless given
  6  {"nets": [{"net", "prefix", "label"}]}               (sorted)
  7  {"groups": [{"prefix", "nets": [{"addr", "label"}], "count": C}]} (addresses masked)
  8  {"extra": [{"record": label or number, "json": value | "text": str |
                 "deflate_hex": str, "final_block": bool, "length": n, "offset": n}],
      "count": K}                     # "length", "offset", "count" override the real ones
  "keep_order": true on types 2-7 writes the entries as given.

Lookup digests are MD5 over the plain key texts given here ("com/a",
"b=A"); nothing of the project's URL code is used.

The signing key below is the private half of the built-in verification key
(kuv/crypto/db_key.cpp). It is a test-only key made for this project; it lives
only here, with the test tools, and signs nothing but test files.
"""

import hashlib
import ipaddress
import json
import struct
import sys
import zlib

P = 0xCB32C8C221B3901F5B5AD95CD30E08D639FC4604D2525F70517096FE4B8BF9CF0BD28F36F959AC4FB676E0EAEA41CFED4C08BB318B0C7D3E4AEFB2B00DA6A58D
Q = 0xE7C29378674139C01B9586B2FF263C9C7DC2F1D7
G = 0x42D866812566525E0A01018C4B5A9712EC8F96858E4F5F3AC5B180917EE569C10EC8E5232967063DF7000AB75BC73D4A7B71BAFD390E4E1588B6358934C73C2
# Test-only private key; never use it for anything but test files.
X = 0x4DD6C4C287EB0AD684D5B30F23422DBD2D86182C

MASK = 0xFFFFFFFF


def sha0_words(data, sha1=False):
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    msg = data + b"\x80" + b"\0" * ((55 - len(data)) % 64) + struct.pack(">Q", len(data) * 8)
    for off in range(0, len(msg), 64):
        w = list(struct.unpack(">16I", msg[off : off + 64]))
        for t in range(16, 80):
            v = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16]
            w.append(((v << 1) | (v >> 31)) & MASK if sha1 else v)
        a, b, c, d, e = h
        for t in range(80):
            if t < 20:
                f, k = (b & c) | (~b & d), 0x5A827999
            elif t < 40:
                f, k = b ^ c ^ d, 0x6ED9EBA1
            elif t < 60:
                f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
            else:
                f, k = b ^ c ^ d, 0xCA62C1D6
            tmp = (((a << 5) | (a >> 27)) + f + e + w[t] + k) & MASK
            a, b, c, d, e = tmp, a, ((b << 30) | (b >> 2)) & MASK, c, d
        h = [(x + y) & MASK for x, y in zip(h, (a, b, c, d, e))]
    return h


def sign(data, mode):
    words = sha0_words(data, sha1=(mode == "sha1"))
    if mode == "h_big_endian":
        hval = int.from_bytes(b"".join(struct.pack(">I", w) for w in words), "big")
    else:
        hval = sum(w << (32 * i) for i, w in enumerate(words))
    k = int.from_bytes(hashlib.sha256(X.to_bytes(20, "big") + hval.to_bytes(20, "big")).digest(), "big") % (Q - 1) + 1
    r = pow(G, k, P) % Q
    s = pow(k, -1, Q) * (hval + X * r) % Q
    if mode == "zeros":
        r = s = 0
    elif mode == "r_zero":
        r = 0
    elif mode == "r_q":
        r = Q
    elif mode == "r_q_minus_1":
        r = Q - 1
    elif mode == "s_zero":
        s = 0
    elif mode == "s_above_q":
        s = Q + 1
    order = "big" if mode == "big_endian" else "little"
    return r.to_bytes(20, order) + s.to_bytes(20, order)


def md5(b):
    return hashlib.md5(b).digest()


def ip_bytes(text):
    return ipaddress.ip_address(text).packed


def items(lst):
    return [e if isinstance(e, dict) else {"text": e} for e in lst]


class Layout:
    def __init__(self):
        self.labels = {}  # label -> (slot, offset within section)
        self.fixups = []  # (slot, offset within section, label or number)


def put_label(layout, slot, entry, off):
    if "label" in entry:
        layout.labels[entry["label"]] = (slot, off)


def build_strings(slot, sec, layout):
    out = b""
    for e in items(sec["strings"]):
        put_label(layout, slot, e, len(out))
        out += e["text"].encode("utf-8", "surrogateescape") + b"\0"
    return out


def build_sorted(slot, sec, layout, entries, key=lambda e: e[0]):
    """entries: list of (bytes, entry); sorted unless keep_order."""
    if not sec.get("keep_order"):
        entries = sorted(entries, key=key)
    out = b""
    for data, e in entries:
        put_label(layout, slot, e, len(out))
        out += data
    return out


def url_digest(e, path_len):
    if "ip" in e:
        return md5(ip_bytes(e["ip"]) + e.get("path", "").encode())
    return md5(e["key"].encode("utf-8", "surrogateescape"))


def url_level(e):
    if "ip" in e:
        return 255 if ipaddress.ip_address(e["ip"]).version == 4 else 254
    return e["level"]


def url_plen(e):
    if "plen" in e:
        return e["plen"]
    return len(e.get("path", "").encode())


def build_urls(slot, sec, layout, groups_out):
    recs = []
    for e in sec["urls"]:
        level, plen = url_level(e), url_plen(e)
        rec = struct.pack(">BH", level, plen) + url_digest(e, plen)
        if slot == 5:
            groups = e.get("groups", [])
            off = len(groups_out[0])
            for g in groups:
                groups_out[0] += bytes([len(g)]) + b"".join(md5(t.encode()) for t in g)
            rec += struct.pack(">II", e.get("group_offset", off), e.get("group_count", len(groups)))
        recs.append((rec, e))
    if not sec.get("keep_order"):
        runs = {}
        for rec, e in recs:
            runs.setdefault(rec[:3], []).append((rec, e))
        recs = [x for k in sorted(runs) for x in sorted(runs[k], key=lambda r: r[0][3:19])]
    out = b""
    for rec, e in recs:
        put_label(layout, slot, e, len(out))
        out += rec
    return out


def build_nets(slot, sec, layout):
    entries = []
    for e in sec["nets"]:
        entries.append((ip_bytes(e["net"]) + bytes([e["prefix"]]), e))
    return build_sorted(slot, sec, layout, entries, key=lambda x: x[0][:4])


def mask(addr, prefix):
    v = int.from_bytes(addr, "big")
    bits = len(addr) * 8
    prefix = min(prefix, bits)
    m = ((1 << bits) - 1) ^ ((1 << (bits - prefix)) - 1)
    return (v & m).to_bytes(len(addr), "big")


def build_net6(slot, sec, layout):
    out = bytes([len(sec["groups"])])
    for g in sec["groups"]:
        entries = [(md5(mask(ip_bytes(n["addr"]), g["prefix"])), n) for n in g["nets"]]
        if not sec.get("keep_order"):
            entries.sort(key=lambda x: x[0])
        out += struct.pack(">BI", g["prefix"], g.get("count", len(entries)))
        for d, n in entries:
            put_label(layout, slot, n, len(out))
            out += d
    return out


def deflate_blob(e):
    if "deflate_hex" in e:
        return bytes.fromhex(e["deflate_hex"])
    if "json" in e:
        data = json.dumps(e["json"]).encode()
    else:
        data = e.get("text", "").encode("utf-8", "surrogateescape")
    c = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -15, 9)
    return c.compress(data) + c.flush(zlib.Z_FINISH if e.get("final_block") else zlib.Z_SYNC_FLUSH)


def build_extra(slot, sec, layout):
    entries = sec["extra"]
    k = len(entries)
    blobs = b""
    offsets = []
    for e in entries:
        blob = deflate_blob(e)
        offsets.append(4 + 8 * k + len(blobs))
        blobs += struct.pack(">I", e.get("length", len(blob))) + blob
    out = struct.pack(">I", sec.get("count", k))
    for i, e in enumerate(entries):
        layout.fixups.append((slot, len(out), e["record"]))
        out += b"\0\0\0\0"
    for i, e in enumerate(entries):
        out += struct.pack(">I", e.get("offset", offsets[i]))
    return out + blobs


def build(desc):
    layout = Layout()
    secs = {int(k): v for k, v in desc.get("sections", {}).items()}
    groups_out = [b""]
    data = {}
    for slot in sorted(secs, key=lambda s: (s == 0, s)):  # slot 0 after slot 5
        sec = secs[slot]
        t = min(slot, 10)
        if "raw" in sec:
            data[slot] = bytes.fromhex(sec["raw"])
        elif t == 1:
            data[slot] = build_strings(slot, sec, layout)
        elif t == 2:
            data[slot] = build_sorted(slot, sec, layout, [(ip_bytes(e["addr"]), e) for e in sec["ipv4"]])
        elif t == 3:
            data[slot] = build_sorted(slot, sec, layout, [(md5(ip_bytes(e["addr"])), e) for e in sec["ipv6"]])
        elif t in (4, 5):
            data[slot] = build_urls(t, sec, layout, groups_out)
        elif t == 6:
            data[slot] = build_nets(slot, sec, layout)
        elif t == 7:
            data[slot] = build_net6(slot, sec, layout)
        elif t == 8:
            data[slot] = build_extra(slot, sec, layout)
        elif t == 0:
            data[slot] = groups_out[0]
        else:
            data[slot] = b""
    if 5 in secs and 0 not in secs and groups_out[0]:
        data[0] = groups_out[0]
    n_slots = desc.get("n_slots", (max(data) + 1) if data else 0)
    name = desc.get("name", "").encode("utf-8", "surrogateescape")
    ts = desc.get("timestamp", [2015, 6, 1, 13, 4, 0])
    magic = bytes.fromhex(desc["magic"]) if "magic" in desc else b"KUV\0"
    h = 4 + 4 + 4 * n_slots + 2 + 2 + 6 + len(name) + 1
    offsets = {}
    pos = h
    for slot in sorted(data):
        offsets[slot] = pos
        pos += len(data[slot])
    table = [offsets.get(i, 0) for i in range(n_slots)]
    for k, v in desc.get("slot_offsets", {}).items():
        table[int(k)] = eval(str(v), {"H": h, "S": pos + 40}) if isinstance(v, str) else v
    body = bytearray(magic + struct.pack(">I", n_slots) + b"".join(struct.pack(">I", o) for o in table))
    body += b"\0\0" + struct.pack(">HBBBBB", *ts) + b"\0" + name + b"\0"
    assert len(body) == h
    for slot in sorted(data):
        body += data[slot]
    records = {k: offsets[s] + o for k, (s, o) in layout.labels.items()}
    for slot, off, ref in layout.fixups:
        rid = records[ref] if isinstance(ref, str) else ref
        struct.pack_into(">I", body, offsets[slot] + off, rid)
    if "body_hex" in desc:
        body = bytearray(bytes.fromhex(desc["body_hex"]))
    out = bytes(body) + sign(bytes(body), desc.get("signature", "good"))
    if "flip_byte" in desc:
        b = bytearray(out)
        b[desc["flip_byte"]] ^= 0x01
        out = bytes(b)
    if "truncate" in desc:
        out = out[: desc["truncate"]]
    return out, {"records": records, "header_length": h, "size": len(out)}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        desc = json.load(f)
    if isinstance(desc, dict):
        out, info = build(desc)
        with open(sys.argv[2], "wb") as f:
            f.write(out)
        json.dump(info, sys.stdout)
        return
    # A list of descriptions, each with its "file" name in the directory argv[2].
    infos = {}
    for d in desc:
        out, info = build(d)
        with open(sys.argv[2] + "/" + d["file"], "wb") as f:
            f.write(out)
        infos[d["file"]] = info
    json.dump(infos, sys.stdout)


if __name__ == "__main__":
    main()
