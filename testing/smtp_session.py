#!/usr/bin/env python3
"""Sends several messages in one SMTP session and prints one line per message.

    smtp_session.py HOST PORT SENDER RECIPIENT FILE...

EHLO once, then for every file MAIL FROM, RCPT TO and DATA; the line is
"<code> <text>" of the reply that ended the message's transaction (the DATA
reply, or the first refusal before it), with the text's lines joined by
blanks. Exit status 0 when the session ran to QUIT, 2 on a connection
failure.
"""
import smtplib
import sys


def transaction(client, sender, recipient, data):
    for command, argument in (("mail", sender), ("rcpt", recipient)):
        code, text = getattr(client, command)(argument)
        if code >= 400:
            client.rset()
            return code, text
    return client.data(data)


def main(argv):
    if len(argv) < 6:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    host, port, sender, recipient = argv[1], int(argv[2]), argv[3], argv[4]
    try:
        client = smtplib.SMTP(host, port, timeout=10)
        client.ehlo("client.test")
        for path in argv[5:]:
            with open(path, "rb") as f:
                data = f.read()
            code, text = transaction(client, sender, recipient, data)
            print(code, b" ".join(text.splitlines()).decode("utf-8", "replace"), flush=True)
        client.quit()
    except (OSError, smtplib.SMTPException) as e:
        print("session failed:", e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
