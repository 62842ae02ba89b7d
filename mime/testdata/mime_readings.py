"""Where the RFCs and Python's email package read a message differently
(RFC_DECIDED, with the steps that make the reference read as the RFCs say),
and the readings the RFCs leave open as the MIME model takes them
(MODEL_READINGS); used by mime_differential.py."""

import re
from email import message_from_bytes, policy


def parse(data, pol):
    return message_from_bytes(data, policy=pol)


def header_lines(data, names, fn):
    """`fn` applied to the lines that start a header field of one of `names`
    (as bytes, without their line end)."""
    pattern = rb"(?im)^(?:" + b"|".join(re.escape(n) for n in names) + rb"):[^\r\n]*"
    return re.sub(pattern, lambda m: fn(m.group(0)), data)


def bare_cr_kept(data):
    return re.sub(rb"\r(?!\n)", b"\x01", data)


# Rewrites of field text that leaves() undoes in the bodies Python read (a
# line that looks like such a field may be body text)
NO_BOUNDARY = b"x-no-boundary"
AFTER_QUOTE = b"; x-after-quote="
UNDONE = [(NO_BOUNDARY, b"boundary"), (AFTER_QUOTE, b"")]


def undone(payload):
    for made, was in UNDONE:
        payload = payload.replace(made, was)
    return payload


def blank_boundaries_dropped(data):
    return header_lines(
        data,
        [b"content-type"],
        lambda l: re.sub(rb'(?i)(;\s*)boundary(\s*=\s*"[ \t]*")', rb"\1" + NO_BOUNDARY + rb"\2", l),
    )


def repeated_delimiter_parts(data):
    for b in multipart_boundaries(data):
        delim = re.escape(b"--" + b)
        data = re.sub(rb"(?m)^(" + delim + rb"[ \t]*(\r?\n))(?=" + delim + rb"--[ \t]*(\r?\n|$))", rb"\1\2", data)
    return data


def quoted_values_end_at_their_quote(data):
    # the text after the quote becomes a parameter of its own
    return header_lines(
        data,
        [b"content-type", b"content-disposition"],
        lambda l: re.sub(rb'(=\s*"(?:[^"\\]|\\.)*")(?=[^;])', rb"\1" + AFTER_QUOTE, l),
    )


def comments_in_parameters_dropped(data):
    """Comments outside quoted strings removed from the parameters (after
    the first ";") of Content-Type and Content-Disposition fields: of the
    fields of parts as the modern parser (which reads comments) finds them,
    not of body lines that look like one."""
    fields = set()
    try:
        for part in parse(data, policy.default).walk():
            for k, v in part.raw_items():
                if k.lower() in ("content-type", "content-disposition") and "(" in v:
                    fields.add(str(v).split("\n")[0].strip().encode("ascii", "surrogateescape"))
    except ValueError:  # the modern parser fails on a NUL in a charset name
        pass

    def drop(line):
        if line.split(b":", 1)[1].strip() not in fields:
            return line
        head, sep, params = line.partition(b";")
        out, depth, quoted, i = bytearray(), 0, False, 0
        while i < len(params):
            c = params[i : i + 1]
            if c == b"\\" and (quoted or depth):
                if not depth:
                    out += params[i : i + 2]
                i += 2
                continue
            if depth:
                depth += c == b"("
                depth -= c == b")"
            elif c == b'"':
                quoted = not quoted
                out += c
            elif c == b"(" and not quoted:
                depth = 1
            else:
                out += c
            i += 1
        return head + sep + bytes(out)

    return header_lines(data, [b"content-type", b"content-disposition"], drop)


# (rule, the RFC's words, the step: text given to Python -> text, applied
# in this order, or a note naming the step in leaves() that applies it to
# what Python read)
RFC_DECIDED = [
    (
        "RFC 5322 2.2, RFC 2045 2.1",
        "a line ends with CR LF; a bare CR is no line end (Python splits lines at it; "
        "it is given to Python as \\x01, which it does not split at, unlike \\x0b)",
        bare_cr_kept,
    ),
    (
        "RFC 2045 5.1",
        "comments may stand between the tokens of a parameter list, and are none of its values "
        '(compat32 keeps them in the value: a boundary "(c)BND" finds no delimiter)',
        comments_in_parameters_dropped,
    ),
    (
        "RFC 2046 5.1.1",
        "a boundary has 1 to 70 characters and does not end in a blank; an empty one, or one of "
        'blanks only, gives no delimiters (Python splits at "--" lines)',
        blank_boundaries_dropped,
    ),
    (
        "RFC 2045 5.1",
        "a quoted parameter value is the quoted-string; text after its closing quote is no part of it "
        "(compat32 keeps it, quotes and all)",
        quoted_values_end_at_their_quote,
    ),
    (
        "RFC 2046 5.1.1",
        "a delimiter line directly before the closing delimiter of the same boundary starts an empty "
        "part (Python takes the closing line for a repeated delimiter and reads the epilogue as a part)",
        repeated_delimiter_parts,
    ),
    (
        "RFC 2046 5.1.1",
        "the line end before a delimiter belongs to the delimiter, and only then: a part typed "
        "multipart that is read as text loses it before the next delimiter, the last part of multiparts that all "
        "end unterminated keeps its final line end",
        "leaves: delimiter line ends",
    ),
    (
        "RFC 2045 6.7 rule 3",
        "literal blanks at the end of a line of a quoted-printable body are transport padding, "
        "deleted when decoding (Python's quopri keeps them)",
        "leaves: quoted-printable",
    ),
    (
        "RFC 2045 6.7 note 2",
        'in quoted-printable an "=" not followed by two hexadecimal digits or a line end is kept '
        'as written (quopri reads "==" as one "=")',
        "leaves: quoted-printable",
    ),
]

# Readings the RFCs leave open, as the model takes them.
MODEL_READINGS = [
    (
        "Base64",
        'every alphabet character counts; a "=" is skipped, also in the middle (Python stops at the first '
        "complete padding), so nothing after a padding hides from the rules",
        "leaves: base64",
    ),
    (
        "8-bit bytes in parameters",
        "RFC 2045 allows none; readers show them, and the model keeps them as they "
        "stand (the rules see them made valid UTF-8); encoded words and RFC 2231 values holding them (no encoded "
        "words by RFC 2047 section 2, yet readers decode them) are decoded, byte sequences that do not convert "
        "skipped, and a charset name holding them names no charset (US-ASCII); Python replaces such bytes before "
        "decoding, so the reference reads them from the raw field",
        "file_name: 8-bit bytes",
    ),
]


def rfc_adjusted(data):
    for _, _, step in RFC_DECIDED:
        if callable(step):
            data = step(data)
    return data


def multipart_boundaries(data):
    found = set()
    for pol in (policy.compat32, policy.default):
        for part in parse(data, pol).walk():
            if part.is_multipart() and part.get_content_maintype() == "multipart":
                found.add(part.get_boundary().encode("latin-1", "replace"))
    return found
