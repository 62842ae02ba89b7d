"""Delivery reports (message/delivery-status) for the differential
generator: a list of header blocks, the one about the message and one per
recipient, as bounces carry them, and the hostile forms of one (empty lines
in a row, a line that is no field, encoded words, links in the diagnostic,
folded fields, boundary strings inside lines). Python reads each block as a
part of its own; the model must list the same."""
from mime_differential import register_leaf


def delivery_status(g, boundaries):
    r = g.r
    ctype = r.choice(["message/delivery-status"] * 4 + ["Message/Delivery-Status", "message/delivery-status; x=1"])
    blocks = [["Reporting-MTA: dns; mx.example.test", "Arrival-Date: Mon, 28 Dec 2026 00:00:00 +0000"]]
    for n in range(r.randint(0, 3)):
        block = [
            "Final-Recipient: rfc822; rcpt%d@example.test" % n,
            "Action: " + r.choice(["failed", "delayed"]),
            "Status: 5.1.1",
        ]
        diagnostic = "Diagnostic-Code: smtp; 550 " + " ".join(
            r.choice(["see", "buy now", "http://listed.test/x", "unknown user"]) for _ in range(3)
        )
        if r.random() < 0.3:
            head, _, tail = diagnostic.rpartition(" ")
            block.append(head)
            block.append(r.choice([" ", "\t"]) + tail)  # folded
        else:
            block.append(diagnostic)
        if r.random() < 0.2:
            block.insert(r.randrange(len(block) + 1), "X-Note: =?utf-8?Q?buy_now?=")
        if r.random() < 0.15:
            block.append(" ".join(g.text(boundaries)[:1]) or "no field here")  # a line that is no field
        blocks.append(block)
    lines = []
    for i, block in enumerate(blocks):
        if i:
            lines += [""] * r.choice([1, 1, 1, 1, 2])  # empty lines in a row
        lines += block
    if r.random() < 0.2:
        lines.append("")  # an empty line at the end
    return ["Content-Type: " + ctype, ""] + lines


register_leaf(delivery_status)
