#!/usr/bin/env python3
"""Differential test data for the MIME model: generates hostile messages and
lists the leaves Python's email package sees in each.

  mime_differential.py OUTDIR SEED COUNT [CORPUS.eml ...]

writes OUTDIR/NNNN.eml (generated structures, then random mutations of the
corpus files and of well-formed generated messages) and prints, per case:

  C|NNNN|flags             flags: W = well-formed (must round trip byte
                           for byte), R = bare CR (see below)
  L|policy|type|filename|digest   one line per leaf, policy compat32/default

A leaf is a part that is not multipart (message/rfc822 holds its message);
leaves without header fields and with an empty body are left out (empty
parts between delimiters read differently, and show nothing). The digest is
FNV-1a 64 over the decoded body, its line ends made LF, one final LF dropped;
a bare CR is first made \\x0b. File names are listed only when printable
US-ASCII (else "?").

Where the RFCs (2045, 2046) and Python's email package disagree, the RFCs
decide; the reference is adjusted so that it reads as they say:
  - a bare CR is no line end (Python splits lines at it): it is given to
    Python as \\x0b;
  - an empty boundary parameter gives no delimiters (Python splits at "--"
    lines): Python's get_boundary answers None for it;
  - literal blanks at the end of a line of a quoted-printable body are
    transport padding, deleted when decoding (RFC 2045 6.7 rule 3; Python's
    quopri keeps them): the reference drops them before decoding;
  - a delimiter line directly before the closing delimiter of the same
    boundary starts an empty part (Python takes the closing line for a
    repeated delimiter and reads the epilogue as a part): Python is given
    an empty line between them, for the boundaries of the multiparts it
    reads (elsewhere such lines are text);
  - the line end before a delimiter belongs to the delimiter, and only
    then: a part typed multipart that is read as text (no boundary, or no
    delimiter but a closing one) loses it before the next delimiter or its
    closing one (Python keeps it), and the last part of multiparts that
    all end unterminated keeps its final line end (Python drops it as
    before a delimiter);
  - a quoted parameter value is the quoted-string (RFC 2045 5.1); text
    after its closing quote is no part of it (compat32 keeps it, quotes
    and all);
  - message subtypes other than rfc822 are opaque bodies (RFC 2046 5.2.4:
    read as application/octet-stream; Python parses a message in any);
  - in quoted-printable an "=" not followed by two hexadecimal digits or a
    line end is kept as written (RFC 2045 6.7 note 2; Python's quopri reads
    "==" as one "=").
Where the model chose one of the readings the RFCs allow, the reference
reads the same way:
  - Base64: every alphabet character counts; a "=" is skipped, also in the
    middle (Python stops at the first complete padding), so nothing after
    a padding hides from the rules;
  - file names: encoded words are decoded also inside quoted values (as
    readers do), and also when they hold bytes outside printable ASCII
    (RFC 2047 section 2 makes those no encoded words, but readers decode
    them), skipping byte sequences that do not convert; Python loses such
    bytes before decoding, so the reference reads them from the raw field.
"""
import base64
import quopri
import random
import re
import sys
from email import errors, message, message_from_bytes, policy, utils
from email.header import decode_header, make_header

FNV_OFFSET = 0xcbf29ce484222325
FNV_PRIME = 0x100000001b3


def fnv(data):
    h = FNV_OFFSET
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & 0xffffffffffffffff
    return '%016x' % h


def normalise(body):
    body = re.sub(rb'\r(?!\n)', b'\x0b', body)
    body = body.replace(b'\r\n', b'\n')
    if body.endswith(b'\n'):
        body = body[:-1]
    return body


def printable(name):
    if name and all(32 <= ord(c) < 127 for c in name):
        return name.replace('|', '?')
    return '?' if name else ''


_get_boundary = message.Message.get_boundary


def get_boundary(self, failobj=None):
    # RFC 2046: a boundary has 1 to 70 characters
    boundary = _get_boundary(self, failobj)
    return failobj if boundary == '' else boundary


message.Message.get_boundary = get_boundary

_unquote = utils.unquote


def unquote(value):
    # RFC 2045 5.1: a quoted value is the quoted-string and ends at its
    # closing quote; compat32 keeps text after it, quotes and all
    m = re.match(r'"((?:[^"\\]|\\.)*)"', value)
    if m and m.end() < len(value):
        return re.sub(r'\\(.)', r'\1', m.group(1))
    return _unquote(value)


utils.unquote = unquote


def opaque_message(cls):
    class opaque_t(cls):
        # RFC 2046 5.2.4: message subtypes other than rfc822 read as
        # application/octet-stream; Python parses a message in any of them
        def get_content_maintype(self):
            ctype = self.get_content_type()
            if ctype.startswith('message/') and ctype != 'message/rfc822':
                return 'application'
            return super().get_content_maintype()
    return opaque_t


MESSAGE_CLASS = {policy.compat32: opaque_message(message.Message), policy.default: opaque_message(message.EmailMessage)}


def parse(data, pol):
    return message_from_bytes(data, MESSAGE_CLASS[pol], policy=pol)


def multipart_boundaries(data):
    found = set()
    for pol in MESSAGE_CLASS:
        for part in parse(data, pol).walk():
            if part.is_multipart() and part.get_content_maintype() == 'multipart':
                found.add(part.get_boundary().encode('latin-1', 'replace'))
    return found


def rfc_adjusted(data):
    data = re.sub(rb'\r(?!\n)', b'\x0b', data)
    for b in multipart_boundaries(data):
        delim = re.escape(b'--' + b)
        data = re.sub(rb'(?m)^(' + delim + rb'[ \t]*(\r?\n))(?=' + delim + rb'--[ \t]*(\r?\n|$))', rb'\1\2', data)
    return data


def end_chain(msg):
    """The part that ends the text (the last one in the walk), and whether
    it lies inside multiparts none of which found its closing delimiter."""
    part, inside = msg, False
    while part.is_multipart():
        if part.get_content_maintype() == 'multipart':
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
        inner = in_multipart or part.get_content_maintype() == 'multipart'
        for sub in part.get_payload():
            yield from walk(sub, inner)


def raw_payload(part):
    raw = part._payload  # the bytes as read (get_payload() would convert them)
    if isinstance(raw, str):
        try:
            raw = raw.encode('ascii', 'surrogateescape')
        except UnicodeError:  # as Message.get_payload does
            raw = raw.encode('raw-unicode-escape')
    return raw


def raw_param(part, pname, header):
    """The parameter value as written, bytes and all (Python's accessors
    replace bytes outside ASCII)."""
    for k, v in part._headers:
        if k.lower() == header:
            for p in message._parseparam(v)[1:]:
                n, _, val = p.partition('=')
                if n.strip().lower() == pname:
                    return unquote(val.strip()).encode('ascii', 'surrogateescape')
            return None
    return None


def words_decoded(raw):
    """Encoded words with bytes outside printable ASCII are none (RFC 2047
    section 2), yet readers decode them, and so does the model, skipping
    sequences that do not convert; Python loses those bytes before decoding.
    This reads them as the model does."""
    def word(m):
        charset, text = m.group(1).decode('latin-1'), m.group(3)
        if m.group(2) in b'qQ':
            data = re.sub(rb'=([0-9A-Fa-f]{2})', lambda h: bytes([int(h.group(1), 16)]), text.replace(b'_', b' '))
        else:
            data = base64.b64decode(re.sub(rb'[^A-Za-z0-9+/]', b'', text) + b'===', validate=False)
        try:
            return data.decode(charset, 'ignore').encode('utf-8')
        except LookupError:
            return m.group(0)
    raw = re.sub(rb'(\?=)\s+(?==\?)', rb'\1', raw)
    return re.sub(rb'=\?([^?\s]*)\?([qQbB])\?([^?\s]*)\?=', word, raw).decode('utf-8', 'surrogateescape')


def leaves(data, pol):
    msg = parse(data, pol)
    last, unterminated = end_chain(msg)
    if unterminated and last.get_content_maintype() != 'multipart':
        # Python drops the final line end of the last part as if a delimiter
        # followed: given one more, it drops that one
        msg = parse(data + b'\n', pol)
        last, unterminated = end_chain(msg)
    out = []
    for part, in_multipart in walk(msg):
        if part.is_multipart():
            continue
        if part.get_content_maintype() == 'multipart' and isinstance(part._payload, str):
            # read as text: when a delimiter follows, its line end goes with it
            closing = part.get_boundary() and re.search(
                re.escape(raw_payload(part)) + b'--' + re.escape(part.get_boundary().encode('latin-1', 'replace')) +
                rb'--[ \t]*(\r?\n|$)', data)
            if closing or (in_multipart and not (part is last and unterminated)):
                part._payload = re.sub(r'(\r\n|\r|\n)\Z', '', part._payload)
        payload = part.get_payload(decode=True)
        if payload is None:
            payload = b''
        cte = str(part.get('content-transfer-encoding', '')).strip().lower()
        if cte == 'base64':
            raw = re.sub(rb'[^A-Za-z0-9+/]', b'', raw_payload(part))
            tail = len(raw) % 4
            if tail == 1:
                raw = raw[:-1]              # six bits make no byte
            elif tail:
                raw += b'=' * (4 - tail)
            payload = base64.b64decode(raw)
        if cte == 'quoted-printable':
            # literal trailing blanks are transport padding (RFC 2045 6.7
            # rule 3); Python's quopri keeps them
            raw = raw_payload(part)
            raw = re.sub(rb'[ \t]+(?=\r?\n|$)', b'', raw)
            # an "=" that starts no escape and no soft line break is kept as
            # written (RFC 2045 6.7 note 2); quopri reads "==" as one "="
            raw = re.sub(rb'=(?![0-9A-Fa-f]{2}|\r?\n|$)', b'=3D', raw)
            payload = quopri.decodestring(raw)
        if len(part.keys()) == 0 and payload == b'':
            continue
        try:
            # the file name as get_filename() finds it: the Content-Disposition
            # one, else the Content-Type name (the model also falls back when
            # the disposition's is empty)
            where = ('filename', 'content-disposition')
            name = part.get_param('filename', None, 'content-disposition')
            name = utils.collapse_rfc2231_value(name).strip() if name is not None else ''
            if not name:
                where = ('name', 'content-type')
                name = part.get_param('name', None, 'content-type')
                name = utils.collapse_rfc2231_value(name).strip() if name is not None else ''
            raw = raw_param(part, *where)
            if raw is not None and b'=?' in raw and re.search(rb'[^\x20-\x7e]', raw):
                name = words_decoded(raw).strip()
            elif '=?' in name:
                name = str(make_header(decode_header(name)))
        except Exception:
            name = '?'
        out.append('%s|%s|%s' % (printable(part.get_content_type()), printable(str(name)), fnv(normalise(payload))))
    return out


# ---- generator -------------------------------------------------------------

WORDS = ['hello', 'invoice', 'price', 'see', 'you', 'attached', 'caf\xe9', 'total', 'buy', 'now']


class gen_t:
    def __init__(self, rnd):
        self.r = rnd
        self.wellformed = True

    def token(self):
        return ''.join(self.r.choice('abcdefghijklmnopqrstuvwxyz0123456789_=.') for _ in range(self.r.randint(1, 12)))

    def boundary(self, outer):
        r = self.r.random()
        if outer and r < 0.12:
            self.wellformed = False
            return outer[-1]                                  # repeated
        if outer and r < 0.25:
            return outer[-1] + self.token()                   # outer is a prefix
        if outer and r < 0.35 and len(outer[-1]) > 1:
            return outer[-1][:-1]                             # prefix of the outer
        return self.token()

    def text(self, boundaries):
        lines = []
        for _ in range(self.r.randint(0, 4)):
            words = [self.r.choice(WORDS) for _ in range(self.r.randint(1, 6))]
            if boundaries and self.r.random() < 0.3:
                b = self.r.choice(boundaries)
                # boundary strings in the middle of a line
                words.insert(self.r.randint(1, len(words)), self.r.choice(['--' + b, '--' + b + '--', '5--' + b]))
            lines.append(' '.join(words))
        return lines

    def leaf(self, boundaries):
        kind = self.r.randint(0, 5)
        if kind == 0:
            return ['Content-Type: text/plain; charset=us-ascii', ''] + self.text(boundaries)
        if kind == 1:
            body = '\r\n'.join(self.text(boundaries)).encode('latin-1')
            import base64
            enc = base64.encodebytes(body).decode().splitlines()
            name = self.token() + '.bin'
            return ['Content-Type: application/octet-stream; name="%s"' % name,
                    'Content-Transfer-Encoding: base64',
                    'Content-Disposition: attachment; filename="%s"' % name, ''] + enc
        if kind == 2:
            lines = [l + self.r.choice(['', '=20', '  ', '=09', '=']) for l in self.text(boundaries)]
            return ['Content-Type: text/plain; charset=utf-8',
                    'Content-Transfer-Encoding: quoted-printable', ''] + [l.replace('\xe9', '=C3=A9') for l in lines]
        if kind == 3:
            # part header without body, directly followed by the delimiter
            return ['Content-Type: text/plain']
        if kind == 4:
            self.wellformed = False
            return ['X-Odd: a\x00b\xff', 'Content-Type: text/plain; name="n\x00\xe9.txt"', ''] + self.text(boundaries)
        return [''] + self.text(boundaries)

    def entity(self, boundaries, depth):
        r = self.r.random()
        if depth < 4 and r < 0.45:
            return self.multipart(boundaries, depth)
        if depth < 4 and r < 0.52:
            return ['Content-Type: message/rfc822', '', 'Subject: inner'] + self.entity(boundaries, depth + 1)
        return self.leaf(boundaries)

    def multipart(self, boundaries, depth):
        r = self.r.random()
        if r < 0.06:
            self.wellformed = False
            return ['Content-Type: multipart/mixed', ''] + self.text(boundaries)
        if r < 0.12:
            self.wellformed = False
            return ['Content-Type: multipart/mixed; boundary=""', '', '--', 'x', '----'] + self.text(boundaries)
        b = self.boundary(boundaries)
        inner = boundaries + [b]
        sub = self.r.choice(['mixed', 'alternative', 'related'])
        lines = ['Content-Type: multipart/%s; boundary="%s"' % (sub, b), '']
        if self.r.random() < 0.3:
            lines += ['preamble text']
        for _ in range(self.r.randint(0, 4)):
            d = '--' + b
            if self.r.random() < 0.1:
                self.wellformed = False
                d += self.r.choice([' ', '\t ', '\r'])   # transport padding, or a bare CR
            lines.append(d)
            if self.r.random() < 0.08:
                self.wellformed = False
                lines.append('--' + b)                # repeated delimiter
            lines += self.entity(inner, depth + 1)
        if self.r.random() < 0.85:
            lines.append('--' + b + '--')
            if self.r.random() < 0.3:
                lines += ['epilogue']
        else:
            self.wellformed = False                   # unterminated
        return lines

    def message(self):
        self.wellformed = True
        head = ['From: a@example.test', 'Subject: ' + ' '.join(self.r.choice(WORDS) for _ in range(3)),
                'MIME-Version: 1.0']
        r = self.r.random()
        if r < 0.08:
            lines = head                                   # header only
        elif r < 0.12:
            lines = head + ['Subject: [spam] buy now']       # ends in the header
        else:
            lines = head + self.entity([], 0)
        eol = self.r.choice(['\r\n', '\n', 'mixed'])
        out = []
        for i, l in enumerate(lines):
            e = eol
            if eol == 'mixed':
                self.wellformed = False
                e = self.r.choice(['\r\n', '\n'])
            out.append(l + (e if i + 1 < len(lines) or self.r.random() < 0.8 else ''))
        data = ''.join(out).encode('latin-1')
        if '\r' in ''.join(lines):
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
            lines = lines[:i + 1]
        elif op == 4 and bounds:
            b = b'--' + rnd.choice(bounds) + rnd.choice([b'', b'--'])
            # (not into header fields: text after a quoted parameter value
            # is a syntax error that Python and the model read differently)
            if rnd.random() < 0.5 or re.match(rb'[ \t]|.*[:=]|\r?\n', lines[i]):
                lines.insert(i, b + b'\r\n')
            else:
                lines[i] = lines[i].rstrip(b'\r\n') + b' ' + b + lines[i][len(lines[i].rstrip(b'\r\n')):]
        elif op == 5:
            l = lines[i]
            body = l.rstrip(b'\r\n')
            lines[i] = body + (b'\n' if l.endswith(b'\r\n') else b'\r\n')
        elif op == 6:
            l = lines[i]
            k = rnd.randint(0, len(l.rstrip(b'\r\n')))
            lines[i] = l[:k] + rnd.choice([b'\x00', b'\xff', b'\xe9']) + l[k:]
    return b''.join(lines)


def main():
    outdir, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    corpus = []
    for path in sys.argv[4:]:
        with open(path, 'rb') as f:
            corpus.append(f.read())
    rnd = random.Random(seed)
    g = gen_t(rnd)
    pool = list(corpus)
    out = []
    for n in range(count):
        if n % 3 == 2 and pool:
            data, wellformed = mutate(rnd, rnd.choice(pool)), False
        else:
            data, wellformed = g.message()
            if wellformed and len(pool) < 64:
                pool.append(data)
        name = '%04d' % n
        with open('%s/%s.eml' % (outdir, name), 'wb') as f:
            f.write(data)
        flags = ('W' if wellformed else '') + ('R' if re.search(rb'\r(?!\n)', data) else '')
        out.append('C|%s|%s' % (name, flags))
        adjusted = rfc_adjusted(data)
        for pname, pol in (('compat32', policy.compat32), ('default', policy.default)):
            for leaf in leaves(adjusted, pol):
                out.append('L|%s|%s' % (pname, leaf))
    for i, data in enumerate(corpus):
        name = 'corpus%02d' % i
        with open('%s/%s.eml' % (outdir, name), 'wb') as f:
            f.write(data)
        out.append('C|%s|W' % name)
        for pname, pol in (('compat32', policy.compat32), ('default', policy.default)):
            for leaf in leaves(rfc_adjusted(data), pol):
                out.append('L|%s|%s' % (pname, leaf))
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
