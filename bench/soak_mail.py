"""The mail of the soak run: a fixed mix of kinds, each with the verdict
the soak rule set must give it and the siblings it needs, the rule set
itself, and the readers that turn a milter or spamd answer into an
outcome to compare with the expected one.

Outcomes are tuples: ("pass",), ("reject", text), ("mark",) (the
X-QuilD field added), ("repack",) (the body replaced by the report and
quarantine.zip), ("unchecked", text) (the fail-closed answer), and for
anything else ("other", what came)."""
import base64, random

eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
body_marker = "SOAK-BODY-REJECT"
listed_prefix, unlisted_prefix = "192.0.2.", "198.51.100."
melvid_lists = "AD blocked\n  192.0.2.0/24\n"

# One rule per kind of mail; the sibling rules are gated by a header field
# so that only the mail that asks for a sibling waits for it.
rule_set = r"""
  rule {
    condition { header_match { item: "^subject:.*\\[spam\\]" } }
    action { reject { description: "Spam rule" } }
  }
  rule {
    condition { body_match { item: "SOAK-BODY-REJECT" } }
    action { reject { description: "Body rule" } }
  }
  rule {
    condition { header_match { item: "^x-soak-check:\\s*ostrel" } }
    condition { threat_category_in_list { item: KE_KNOWN_VIRUS } }
    action { reject { description: "Threat found" } }
  }
  rule {
    condition { header_match { item: "^x-soak-check:\\s*melvid" } }
    condition { src_ip_lookup: "AD@blocked" }
    action { reject { description: "Listed by MelviD" } }
  }
  rule {
    condition { header_match { item: "^x-soak-check:\\s*ulm" } }
    condition { total_spam_score_gt: 0.9 }
    action { reject { description: "Spam score" } }
  }
  rule {
    condition { header_match { item: "^x-spam-flag:\\s*yes" } }
    action { add_header { name: "X-QuilD" value: "spam" } }
  }
  rule {
    condition { attachment_name_match { item: "\\.exe$" } }
    action { repack { description: "Executable attachments are not delivered directly." } }
  }
  rule { action { pass {} } }
"""

# kind: (weight, needed sibling or None, milter only)
kinds = {
    "clean": (4, None, False),
    "header rule": (1, None, False),
    "body rule": (1, None, False),
    "mark": (1, None, False),
    "exe": (1, None, False),
    "virus": (1, "ostrel", False),
    "scanned clean": (1, "ostrel", False),
    "melvid": (2, "melvid", True),
    "spam score": (1, "ulm", False),
    "low score": (1, "ulm", False),
}


def _text(rng, size):
    words = ("soak", "mail", "filter", "daemon", "line", "queue", "relay", "note", "plain", "text")
    lines, total = [], 0
    while total < size:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 12)))
        lines.append(line)
        total += len(line) + 2
    return "\r\n".join(lines) + "\r\n"


class mail_t:
    """One message: header fields (name, value as bytes), body, kind, the
    sibling it needs and its expected outcome (for "melvid", by the
    connection's address)."""

    def __init__(self, kind, fields, body, needs, expected):
        self.kind, self.fields, self.body, self.needs, self.expected = kind, fields, body, needs, expected

    def text(self):
        head = b"".join(name + b": " + value + b"\r\n" for name, value in self.fields)
        return head + b"\r\n" + self.body


def make_mail(rng, serial, kind, listed):
    fields = [
        ("From", "sender@client.test"),
        ("To", "rcpt@example.test"),
        ("Message-ID", f"<soak-{serial}@client.test>"),
        ("Subject", f"soak message {serial}"),
    ]
    body = _text(rng, rng.randint(200, 20000))
    expected = ("pass",)
    if kind == "header rule":
        fields[3] = ("Subject", f"[spam] soak message {serial}")
        expected = ("reject", "Spam rule")
    elif kind == "body rule":
        body += body_marker + "\r\n"
        expected = ("reject", "Body rule")
    elif kind == "mark":
        fields.append(("X-Spam-Flag", "YES"))
        expected = ("mark",)
    elif kind == "exe":
        boundary = f"soak-{serial}"
        payload = base64.encodebytes(b"MZ" + rng.randbytes(rng.randint(500, 15000))).decode()
        fields += [("MIME-Version", "1.0"), ("Content-Type", f'multipart/mixed; boundary="{boundary}"')]
        body = (
            f"--{boundary}\r\nContent-Type: text/plain\r\n\r\n{body}--{boundary}\r\n"
            f"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
            f'Content-Disposition: attachment; filename="tool{serial}.exe"\r\n\r\n'
            + payload.replace("\n", "\r\n")
            + f"--{boundary}--\r\n"
        )
        expected = ("repack",)
    elif kind in ("virus", "scanned clean"):
        fields.append(("X-Soak-Check", "ostrel"))
        if kind == "virus":
            body += eicar + "\r\n"
            expected = ("reject", "Threat found")
    elif kind == "melvid":
        fields.append(("X-Soak-Check", "melvid"))
        if listed:
            expected = ("reject", "Listed by MelviD")
    elif kind in ("spam score", "low score"):
        fields += [("X-Soak-Check", "ulm"), ("X-Test-Score", "1000" if kind == "spam score" else "0")]
        if kind == "spam score":
            expected = ("reject", "Spam score")
    return mail_t(kind, [(n.encode(), v.encode()) for n, v in fields], body.encode(), kinds[kind][1], expected)


def pick_kind(rng, milter):
    names = [k for k, (_, _, milter_only) in kinds.items() if milter or not milter_only]
    return rng.choices(names, weights=[kinds[k][0] for k in names])[0]


def milter_outcome(final, payload, changes):
    """The outcome of a milter end of body: the final reply's command byte
    and payload, and the change packets (command byte, payload) before it."""
    if final == b"a":
        if not changes:
            return ("pass",)
        added = [p for c, p in changes if c == b"h"]
        body = b"".join(p for c, p in changes if c == b"b")
        if body and b"quarantine.zip" in body:
            return ("repack",)
        if len(changes) == 1 and added and added[0] == b"X-QuilD\0spam\0":
            return ("mark",)
        return ("other", "accept with " + ",".join(c.decode() for c, _ in changes))
    if final == b"y":
        text = payload.rstrip(b"\0").decode(errors="replace")
        if text.startswith("541 5.7.0 "):
            return ("reject", text[10:])
        if text.startswith("451 4.7.0 "):
            return ("unchecked", text[10:])
        return ("other", text)
    return ("other", "reply " + final.decode(errors="replace"))


def spamd_outcome(reply, sent):
    """The outcome of a PROCESS reply read to the daemon's close; an
    unchanged message comes back whole, as spamc hands it on."""
    if reply.startswith(b"SPAMD/1.5 69 EX_UNAVAILABLE"):
        return ("unchecked", "EX_UNAVAILABLE")
    head, _, data = reply.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    if lines[0] != b"SPAMD/1.5 0 EX_OK" or len(lines) < 2:
        return ("other", lines[0].decode(errors="replace") or "no reply")
    spam = lines[1].startswith(b"Spam: true ")
    message = next((l[9:].decode(errors="replace") for l in lines if l.startswith(b"Message: ")), "")
    if spam:
        return ("reject", message)
    if data == sent:
        return ("pass",)
    if b"quarantine.zip" in data:
        return ("repack",)
    if b"\r\nX-QuilD: spam\r\n" in b"\r\n" + data:
        return ("mark",)
    return ("other", "clean with a changed message")
