#!/usr/bin/env python3
r"""Differential test data for the MIME model: generates hostile messages and
lists the leaves Python's email package sees in each.

  mime_differential.py OUTDIR SEED COUNT [CORPUS.eml ...]

writes OUTDIR/NNNN.eml (generated structures, then random mutations of the
corpus files and of well-formed generated messages) and prints, per case:

  C|NNNN|flags             flags: W = well-formed (must round trip byte
                           for byte), R = bare CR (see below), A = a step
                           of RFC_DECIDED changed the text given to
                           Python, D = nested past the parser's bound of
                           128 levels (the model's walk must end with the
                           scan limit: unchecked, not read), X = Python
                           could not read it (no leaves listed)
  L|policy|type|filename|digest   one line per leaf, policy compat32/default

A leaf is a part that is not multipart (message/rfc822 holds its message,
message/delivery-status its header blocks);
leaves without header fields and with an empty body are left out (empty
parts between delimiters read differently, and show nothing). The digest is
FNV-1a 64 over the decoded body, its line ends made LF, one final LF dropped;
a bare CR is first made \x01. File names are compared as text: their UTF-8
bytes, "|", "\" and every byte outside printable US-ASCII written as \xNN
(a type holding such a byte is listed as "?").

Python's email package is used as it is: nothing of it is replaced. Where
the RFCs and Python read a message differently, the RFCs decide, and the
reference says so in one place, RFC_DECIDED in mime_readings.py beside this
file: each entry names its RFC rule and the step that makes the reference
read as the rule says, either on the text given to Python or on what Python
read. Where the RFCs leave the reading open, the model's choices are listed
the same way in MODEL_READINGS there.
File names are those a reader shows: Python's modern header parser
(policy default) reads them from the part's raw fields under both policies
(compat32 decodes no encoded words in parameters at all).
"""
import base64
import glob
import importlib
import os
import quopri
import random
import re
import sys
from email import errors, message_from_bytes, policy

from mime_readings import parse, rfc_adjusted, undone

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3


def fnv(data):
    h = FNV_OFFSET
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def normalise(body):
    body = re.sub(rb"\r(?!\n)", b"\x01", body)
    body = body.replace(b"\r\n", b"\n")
    if body.endswith(b"\n"):
        body = body[:-1]
    return body


def shown(text):
    """A type or file name as text: its UTF-8 bytes, with "|", "\\" and
    bytes outside printable US-ASCII written as \\xNN."""
    data = text.encode("utf-8", "surrogateescape")
    return "".join(chr(b) if 32 <= b < 127 and b not in b"|\\" else "\\x%02x" % b for b in data)


def shown_type(ctype):
    """A type as text, "?" when it holds anything outside printable
    US-ASCII (Python reads such bytes as U+FFFD, the model keeps them)."""
    return shown(ctype) if all(32 <= ord(c) < 127 for c in ctype) else "?"


def end_chain(msg):
    """The part that ends the text (the last one in the walk), and whether
    it lies inside multiparts none of which found its closing delimiter."""
    part, inside = msg, False
    while part.is_multipart():
        if part.get_content_maintype() == "multipart":
            if not any(isinstance(d, errors.CloseBoundaryNotFoundDefect) for d in part.defects):
                return None, False
            inside = True
        if not part.get_payload():
            break
        part = part.get_payload()[-1]
    return part, inside


def walk(part, in_multipart=False):
    """The parts depth-first, each with whether a multipart encloses it."""
    yield part, in_multipart
    if part.is_multipart():
        inner = in_multipart or part.get_content_maintype() == "multipart"
        for sub in part.get_payload():
            yield from walk(sub, inner)


def read_payload(part):
    raw = part._payload  # the bytes as read (get_payload() would convert them)
    if isinstance(raw, str):
        try:
            raw = raw.encode("ascii", "surrogateescape")
        except UnicodeError:  # as Message.get_payload does
            raw = raw.encode("raw-unicode-escape")
    return raw


def raw_payload(part):
    """The body as sent: as read, the field rewrites undone."""
    return undone(read_payload(part))


def raw_fields(part, names):
    """The part's first field of each of `names` as read, bytes and all
    (readers take a part's name from the first)."""
    seen, out = set(), []
    for k, v in part.raw_items():
        if k.lower() in names and k.lower() not in seen:
            seen.add(k.lower())
            out.append(("%s: %s\n" % (k, v)).encode("ascii", "surrogateescape"))
    return b"".join(out)


def raw_param(fields, pname):
    """The first value of parameter `pname` in raw field text, unquoted."""
    m = re.search(rb"(?i)[;:]\s*" + re.escape(pname.encode()) + rb'\s*=\s*("(?:[^"\\]|\\.)*"|[^;\s]*)', fields)
    if not m:
        return None
    value = m.group(1)
    return re.sub(rb"\\(.)", rb"\1", value[1:-1]) if value.startswith(b'"') else value


def percent_escape(m):
    """A "%" and the two characters after it as the model reads them: the
    hexadecimal digits they start with (after blanks) give the byte; none,
    and the three stay as they are."""
    digits = re.match(rb"[ \t]*([0-9A-Fa-f]*)", m.group(1)).group(1)
    return bytes([int(digits, 16)]) if digits else m.group(0)


def extended_value(fields, pname):
    """An RFC 2231 value (pname*, or pname*0, pname*1* ...) read as the
    model reads one holding 8-bit bytes: the segments joined in order,
    percent-decoded, converted from the charset of the first, byte
    sequences that do not convert skipped; None when there is none."""
    segments = {}
    for m in re.finditer(
        rb"(?i)[;:]\s*" + re.escape(pname.encode()) + rb'\*(\d*)\*?\s*=\s*("(?:[^"\\]|\\.)*"|[^;\s]*)', fields
    ):
        value = m.group(2)
        segments.setdefault(int(m.group(1) or 0), value[1:-1] if value.startswith(b'"') else value)
    if not segments or sorted(segments) != list(range(len(segments))):
        return None
    joined = b"".join(segments[k] for k in sorted(segments))
    charset, _, text = joined.partition(b"'")
    text = text.partition(b"'")[2]
    data = re.sub(rb"%(..)", percent_escape, text, flags=re.S)
    try:
        return data.decode(charset.decode("latin-1"), "ignore")
    except (LookupError, ValueError):
        return data.decode("utf-8", "surrogateescape")


def words_decoded(raw):
    """Encoded words with bytes outside printable ASCII read as the model
    reads them (MODEL_READINGS)."""

    def word(m):
        charset, text = m.group(1).decode("latin-1"), m.group(3)
        if m.group(2) in b"qQ":
            data = re.sub(rb"=([0-9A-Fa-f]{2})", lambda h: bytes([int(h.group(1), 16)]), text.replace(b"_", b" "))
        else:
            data = base64.b64decode(re.sub(rb"[^A-Za-z0-9+/]", b"", text) + b"===", validate=False)
        try:
            if not all(32 < ord(c) < 127 for c in charset):
                raise LookupError(charset)
            return data.decode(charset, "ignore").encode("utf-8")
        except (LookupError, ValueError):  # no charset by that name: US-ASCII
            return data.decode("ascii", "ignore").encode("utf-8")

    raw = re.sub(rb"(\?=)\s+(?==\?)", rb"\1", raw)
    return re.sub(rb"=\?([^?\s]*)\?([qQbB])\?([^?\s]*)\?=", word, raw).decode("utf-8", "surrogateescape")


def file_name(part):
    """The name a reader shows: the Content-Disposition file name, else the
    Content-Type name (also when the disposition's is empty), as Python's
    modern parser reads the part's raw fields."""
    fields = raw_fields(part, ("content-disposition", "content-type"))
    reader = message_from_bytes(fields + b"\n", policy=policy.default)
    for pname, header in (("filename", "content-disposition"), ("name", "content-type")):
        name = reader.get_param(pname, None, header)
        if name is None:
            continue
        if isinstance(name, tuple):
            name = name[2]
        name = str(name).strip()
        fields = raw_fields(part, (header,))
        raw = raw_param(fields, pname)
        if raw is not None and re.search(rb"[^\x20-\x7e]", raw):
            # (8-bit bytes) Python replaces them before decoding
            name = (words_decoded(raw) if b"=?" in raw else raw.decode("utf-8", "surrogateescape")).strip()
        elif raw is None and re.search(rb"[^\x20-\x7e\n]", fields):
            name = (extended_value(fields, pname) or name).strip()
        if name:
            return name
    return ""


def leaves(data, pol):
    msg = parse(data, pol)
    last, unterminated = end_chain(msg)
    if unterminated and last.get_content_maintype() != "multipart":
        # (delimiter line ends) Python drops the final line end of the last
        # part as if a delimiter followed: given one more, it drops that one
        msg = parse(data + b"\n", pol)
        last, unterminated = end_chain(msg)
    out = []
    for part, in_multipart in walk(msg):
        if part.is_multipart():
            continue
        if part.get_content_maintype() == "multipart" and isinstance(part._payload, str):
            # (delimiter line ends) read as text: when a delimiter follows,
            # its line end goes with it
            closing = part.get_boundary() and re.search(
                re.escape(read_payload(part))
                + b"--"
                + re.escape(part.get_boundary().encode("latin-1", "replace"))
                + rb"--[ \t]*(\r?\n|$)",
                data,
            )
            if closing or (in_multipart and not (part is last and unterminated)):
                part._payload = re.sub(r"(\r\n|\r|\n)\Z", "", part._payload)
        payload = part.get_payload(decode=True)
        if payload is None:
            payload = b""
        cte = str(part.get("content-transfer-encoding", "")).strip().lower()
        if cte == "base64":
            # (Base64) every alphabet character counts
            raw = re.sub(rb"[^A-Za-z0-9+/]", b"", raw_payload(part))
            tail = len(raw) % 4
            if tail == 1:
                raw = raw[:-1]  # six bits make no byte
            elif tail:
                raw += b"=" * (4 - tail)
            payload = base64.b64decode(raw)
        if cte == "quoted-printable":
            # (quoted-printable) transport padding deleted; an "=" that
            # starts no escape and no soft line break kept as written
            raw = raw_payload(part)
            raw = re.sub(rb"[ \t]+(?=\r?\n|$)", b"", raw)
            raw = re.sub(rb"=(?![0-9A-Fa-f]{2}|\r?\n|$)", b"=3D", raw)
            payload = quopri.decodestring(raw)
        payload = undone(payload)
        if len(part.keys()) == 0 and payload == b"":
            continue
        try:
            name = file_name(part)
        except Exception:
            name = "?"
        ctype = part.get_content_type()
        out.append("%s|%s|%s" % (shown_type(ctype), shown(name), fnv(normalise(payload))))
    return out


# ---- generator -------------------------------------------------------------

# More kinds of leaf: functions (generator, boundaries in force) -> the
# part's lines, header and body. Modules named mime_generator_*.py beside
# this file add theirs with register_leaf when they are imported; without
# any, the generator makes the same messages for a seed as before.
EXTRA_LEAVES = []


def register_leaf(make):
    EXTRA_LEAVES.append(make)


def import_generator_modules():
    # (run as a script, this module is __main__: the modules' import of it
    # must find this one, not load a second copy)
    sys.modules.setdefault("mime_differential", sys.modules[__name__])
    here = os.path.dirname(os.path.abspath(__file__))
    for path in sorted(glob.glob(os.path.join(here, "mime_generator_*.py"))):
        importlib.import_module(os.path.splitext(os.path.basename(path))[0])


WORDS = ["hello", "invoice", "price", "see", "you", "attached", "caf\xe9", "total", "buy", "now"]


class gen_t:
    def __init__(self, rnd):
        self.r = rnd
        self.wellformed = True
        self.comments = 0

    def comment(self):
        """An RFC 822 comment, a new one each time (so that a field that
        holds one is never the same text as another field)."""
        self.comments += 1
        return "(c%d (n))" % self.comments

    def token(self):
        return "".join(self.r.choice("abcdefghijklmnopqrstuvwxyz0123456789_=.") for _ in range(self.r.randint(1, 12)))

    def boundary(self, outer):
        r = self.r.random()
        if outer and r < 0.12:
            self.wellformed = False
            return outer[-1]  # repeated
        if outer and r < 0.25:
            return outer[-1] + self.token()  # outer is a prefix
        if outer and r < 0.35 and len(outer[-1]) > 1:
            return outer[-1][:-1]  # prefix of the outer
        return self.token()

    def text(self, boundaries):
        lines = []
        for _ in range(self.r.randint(0, 4)):
            words = [self.r.choice(WORDS) for _ in range(self.r.randint(1, 6))]
            if boundaries and self.r.random() < 0.3:
                b = self.r.choice(boundaries)
                # boundary strings in the middle of a line
                words.insert(self.r.randint(1, len(words)), self.r.choice(["--" + b, "--" + b + "--", "5--" + b]))
            lines.append(" ".join(words))
        return lines

    def leaf(self, boundaries):
        if EXTRA_LEAVES and self.r.random() < 0.2:
            return self.r.choice(EXTRA_LEAVES)(self, boundaries)
        kind = self.r.randint(0, 5)
        if kind == 0:
            charset = self.r.choice(["us-ascii", "us-ascii", "us-ascii (c)", "(c) us-ascii"]).replace(
                "(c)", self.comment()
            )
            return ["Content-Type: text/plain; charset=" + charset, ""] + self.text(boundaries)
        if kind == 1:
            body = "\r\n".join(self.text(boundaries)).encode("latin-1")
            enc = base64.encodebytes(body).decode().splitlines()
            return self.naming_fields() + ["Content-Transfer-Encoding: base64", ""] + enc
        if kind == 2:
            lines = [l + self.r.choice(["", "=20", "  ", "=09", "="]) for l in self.text(boundaries)]
            return ["Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: quoted-printable", ""] + [
                l.replace("\xe9", "=C3=A9") for l in lines
            ]
        if kind == 3 and self.r.random() < 0.3:
            # a message subtype other than rfc822: opaque
            return [
                'Content-Type: message/partial; id="p1"; number=1',
                "",
                "Subject: part one",
                "",
                'Content-Disposition: attachment; filename="hidden.exe"',
            ] + self.text(boundaries)
        if kind == 3:
            # part header without body, directly followed by the delimiter
            return ["Content-Type: text/plain"]
        if kind == 4:
            self.wellformed = False
            return ["X-Odd: a\x00b\xff", 'Content-Type: text/plain; name="n\x00\xe9.txt"', ""] + self.text(boundaries)
        return [""] + self.text(boundaries)

    def name_param(self, pname, extended=True):
        """A file name parameter in one of the forms readers decode (RFC 2231
        ones only when `extended`)."""
        name = self.token() + self.r.choice([".bin", ".exe", ".txt"])
        q = lambda t: "".join(c if c.isalnum() else "=%02X" % ord(c) for c in t)
        b64 = lambda t: base64.b64encode(t).decode()
        pct = lambda t: "".join(chr(c) if c < 128 and chr(c).isalnum() else "%%%02X" % c for c in t)
        forms = [
            '%s="%s"' % (pname, name),
            '%s="%s"%s' % (pname, name, self.r.choice(["x.exe", " tail"])),  # text after the quote
            '%s="=?utf-8?Q?%s?="' % (pname, q(name)),
            '%s="=?utf-8?q?%s?=%s"' % (pname, q(name[:-1]), name[-1]),  # glued to text
            '%s="=?utf-8?Q?%s?= =?utf-8?Q?%s?="' % (pname, q(name[:2]), q(name[2:])),
            '%s="=?x-nosuch?B?%s?="' % (pname, b64(name.encode())),  # unknown charset
            '%s="=?utf-8?B?%s?="' % (pname, b64(("caf\u00e9-" + name).encode())),
            '%s="=?iso-8859-1?Q?caf=E9-%s?="' % (pname, q(name)),
            # saved without the blanks or dots at its end
            '%s="=?utf-8?Q?%s%s?="'
            % (pname, q(name), self.r.choice(["=C2=A0", "=E3=80=80", "=20", "=0B", "=E2=80=AF"])),
            '%s="%s%s"' % (pname, name, self.r.choice([".", "..", " ."])),
            # comments where blanks may stand (RFC 2045 5.1)
            "%s*=utf-8''%s" % (pname, pct(("\u00fcber-" + name).encode())),  # RFC 2231
            "%s*0*=utf-8''%s; %s*1=\"%s\"" % (pname, pct("caf\u00e9-".encode()), pname, name),
            "%s*=utf-8''%s%%C2%%A0" % (pname, pct(name.encode())),
        ]
        if not extended:
            return self.r.choice(forms[:-3])
        # comments where blanks may stand (RFC 2045 5.1), after a disposition type
        form = self.r.choice(['%s=(c)"%s"', '%s="%s" (c)', '%s (c)= "%s"'])
        forms.append((form % (pname, name)).replace("(c)", self.comment()))
        return self.r.choice(forms)

    def naming_fields(self):
        """The fields that name an attachment, in the places readers look."""
        octet = "Content-Type: application/octet-stream"
        r = self.r.randint(0, 6)
        if r == 6:
            # two names in two fields: readers take the first
            return [
                octet + "; " + self.name_param("name"),
                "Content-Disposition: attachment; " + self.name_param("filename"),
                "Content-Disposition: attachment; " + self.name_param("filename"),
            ]
        if r == 0:
            return [
                octet + "; " + self.name_param("name"),
                "Content-Disposition: attachment; " + self.name_param("filename"),
            ]
        if r == 1:
            return [octet + "; " + self.name_param("name")]  # Content-Type only
        if r == 2:
            return [octet + "; " + self.name_param("name"), 'Content-Disposition: attachment; filename=""']
        if r == 3:
            # no type: readers take plain parameters (Python no RFC 2231 one)
            return [octet, "Content-Disposition: " + self.name_param("filename", extended=False)]
        return [
            octet,
            "Content-Disposition: %s; %s"
            % (self.r.choice(["inline", "x-odd", "Attachment"]), self.name_param("filename")),
        ]

    def entity(self, boundaries, depth):
        r = self.r.random()
        if depth < 4 and r < 0.45:
            return self.multipart(boundaries, depth)
        if depth < 4 and r < 0.52:
            return ["Content-Type: message/rfc822", "", "Subject: inner"] + self.entity(boundaries, depth + 1)
        if depth < 4 and r < 0.58:
            # every message subtype holds a message, as in message/rfc822
            sub = self.r.choice(
                [
                    "global",
                    "news",
                    "x-anything",
                    'partial; id="p1"; number=1; total=1',
                    "external-body; access-type=x-none",
                ]
            )
            return ["Content-Type: message/" + sub, "", "Subject: inner"] + self.entity(boundaries, depth + 1)
        return self.leaf(boundaries)

    def multipart(self, boundaries, depth):
        r = self.r.random()
        if r < 0.06:
            self.wellformed = False
            return ["Content-Type: multipart/mixed", ""] + self.text(boundaries)
        if r < 0.12:
            self.wellformed = False
            return ['Content-Type: multipart/mixed; boundary=""', "", "--", "x", "----"] + self.text(boundaries)
        if r < 0.15:
            # a boundary that never appears: read as text, written as read
            return ['Content-Type: multipart/mixed; boundary="%s"' % self.token(), ""] + self.text([])
        if r < 0.17:
            # a transfer encoding on the multipart: its content is the decoded text
            body = "\r\n".join(self.text([])).encode("latin-1")
            return [
                'Content-Type: multipart/mixed; boundary="%s"' % self.token(),
                "Content-Transfer-Encoding: base64",
                "",
            ] + base64.encodebytes(body).decode().splitlines()
        b = self.boundary(boundaries)
        inner = boundaries + [b]
        sub = self.r.choice(["mixed", "alternative", "related", "digest"])
        # blanks after the boundary are none of it
        padded = b + self.r.choice(["", "", "", " ", "\t", " \t"])
        after = self.r.choice([""] * 19 + ["x"])  # text after the quote is no part of it
        param = self.r.choice(['boundary="%s"%s'] * 8 + ['boundary=(c)"%s"%s', '(c) boundary = "%s"%s (c)'])
        param = param.replace("(c)", self.comment())
        lines = ["Content-Type: multipart/%s; %s" % (sub, param % (padded, after)), ""]
        if self.r.random() < 0.3:
            lines += ["preamble text"]
        for _ in range(self.r.randint(0, 4)):
            d = "--" + b
            if self.r.random() < 0.1:
                pad = self.r.choice([" ", "\t ", "\r"])  # transport padding, or a bare CR
                self.wellformed = self.wellformed and pad != "\r"
                d += pad
            lines.append(d)
            if self.r.random() < 0.08:
                self.wellformed = False
                lines.append("--" + b)  # repeated delimiter
            if sub == "digest" and self.r.random() < 0.7:
                # no Content-Type: a message (RFC 2046 5.1.5)
                lines += ["", "Subject: digest item"] + self.entity(inner, depth + 1)
            else:
                lines += self.entity(inner, depth + 1)
        if self.r.random() < 0.85:
            lines.append("--" + b + "--")
            if self.r.random() < 0.3:
                lines += ["epilogue"]
        else:
            self.wellformed = False  # unterminated
        return lines

    def message(self):
        self.wellformed = True
        self.deep = False
        head = [
            "From: a@example.test",
            "Subject: " + " ".join(self.r.choice(WORDS) for _ in range(3)),
            "MIME-Version: 1.0",
        ]
        r = self.r.random()
        if r < 0.01:
            # nested past the parser's bound (128 levels): unchecked
            self.deep = True
            lines = head + ["Content-Type: message/rfc822", ""] * self.r.randint(128, 140) + self.leaf([])
        elif r < 0.08:
            lines = head  # header only
        elif r < 0.12:
            lines = head + ["Subject: [spam] buy now"]  # ends in the header
        else:
            lines = head + self.entity([], 0)
        eol = self.r.choice(["\r\n", "\n", "mixed"])
        out = []
        for i, l in enumerate(lines):
            e = eol
            if eol == "mixed":
                self.wellformed = False
                e = self.r.choice(["\r\n", "\n"])
            out.append(l + (e if i + 1 < len(lines) or self.r.random() < 0.8 else ""))
        data = "".join(out).encode("latin-1")
        if "\r" in "".join(lines):
            self.wellformed = False
        return data, self.wellformed


def mutate(rnd, data):
    lines = data.splitlines(keepends=True)
    if not lines:
        return data
    bounds = re.findall(rb'(?i)boundary="?([^";\s]+)', data)
    for _ in range(rnd.randint(1, 3)):
        if not lines:
            break
        i = rnd.randrange(len(lines))
        op = rnd.randint(0, 6)
        if op == 0:
            del lines[i]
        elif op == 1:
            lines.insert(i, lines[i])
        elif op == 2 and i + 1 < len(lines):
            lines[i], lines[i + 1] = lines[i + 1], lines[i]
        elif op == 3:
            lines = lines[: i + 1]
        elif op == 4 and bounds:
            b = b"--" + rnd.choice(bounds) + rnd.choice([b"", b"--"])
            # (not into header fields: text after a quoted parameter value
            # is a syntax error that Python and the model read differently)
            if rnd.random() < 0.5 or re.match(rb"[ \t]|.*[:=]|\r?\n", lines[i]):
                lines.insert(i, b + b"\r\n")
            else:
                lines[i] = lines[i].rstrip(b"\r\n") + b" " + b + lines[i][len(lines[i].rstrip(b"\r\n")) :]
        elif op == 5:
            l = lines[i]
            body = l.rstrip(b"\r\n")
            lines[i] = body + (b"\n" if l.endswith(b"\r\n") else b"\r\n")
        elif op == 6:
            l = lines[i]
            k = rnd.randint(0, len(l.rstrip(b"\r\n")))
            lines[i] = l[:k] + rnd.choice([b"\x00", b"\xff", b"\xe9"]) + l[k:]
    return b"".join(lines)


def main():
    outdir, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    import_generator_modules()
    corpus = []
    for path in sys.argv[4:]:
        with open(path, "rb") as f:
            corpus.append(f.read())
    rnd = random.Random(seed)
    g = gen_t(rnd)
    pool = list(corpus)
    out = []
    for n in range(count):
        if n % 3 == 2 and pool:
            data, wellformed, deep = mutate(rnd, rnd.choice(pool)), False, False
        else:
            data, wellformed = g.message()
            deep = g.deep
            if wellformed and len(pool) < 64 and not g.deep:
                pool.append(data)
        name = "%04d" % n
        with open("%s/%s.eml" % (outdir, name), "wb") as f:
            f.write(data)
        try:
            adjusted = rfc_adjusted(data)
            read = [
                (pname, leaves(adjusted, pol))
                for pname, pol in (("compat32", policy.compat32), ("default", policy.default))
            ]
        except ValueError:  # the modern parser fails on a NUL in a charset name
            adjusted, read = None, []
        flags = (
            ("W" if wellformed else "")
            + ("R" if re.search(rb"\r(?!\n)", data) else "")
            + ("A" if adjusted is not None and adjusted != data else "")
            + ("D" if deep else "")
            + ("X" if adjusted is None else "")
        )
        out.append("C|%s|%s" % (name, flags))
        for pname, found in read:
            for leaf in found:
                out.append("L|%s|%s" % (pname, leaf))
    for i, data in enumerate(corpus):
        name = "corpus%02d" % i
        with open("%s/%s.eml" % (outdir, name), "wb") as f:
            f.write(data)
        out.append("C|%s|W" % name)
        for pname, pol in (("compat32", policy.compat32), ("default", policy.default)):
            for leaf in leaves(rfc_adjusted(data), pol):
                out.append("L|%s|%s" % (pname, leaf))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
