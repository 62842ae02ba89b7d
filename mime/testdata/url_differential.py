#!/usr/bin/env python3
r"""Differential test data for the URL finder: generates one-part messages
whose links are written as a hostile sender writes them, and lists the hosts
a reader's browser reaches from each, read with the steps of the WHATWG
URL and Encoding standards written out below (urllib.parse is no WHATWG
parser).

  url_differential.py SEED COUNT

(the agreement figure over 10,000 cases:
  QD_URL_DIFF_COUNT=10000 build/release/mime/mime_tests --gtest_filter='UrlDifferential.*')

prints one line per case:

  C|<message in hex>|<hosts, blank-separated>    or    C|<hex>|LIMIT

LIMIT: a host is still too long once mapped, so no name can be checked in
its place and the text takes the scan-limit path. Hosts are in A-label
form, lower case, without trailing dots.

The reading, step by step:
- an HTML part is decoded in its encoding: a byte-order mark first, then
  the WHATWG label of its charset parameter (LABELS);
- its links are the href and src attribute values as html.parser reads
  them (character references decoded, quoted or not);
- a text/plain part's links are its http and https tokens up to white
  space;
- each link is parsed as the WHATWG URL parser parses it against an
  https: page (basic_url_host); the host is percent-decoded and mapped per
  label by IDNA (Python's nameprep, which agrees with UTS #46 on the
  characters generated here: soft hyphens, fullwidth forms, capitals, the
  ideographic full stop).
"""
import base64
import encodings.idna
import html.parser
import random
import re
import sys
import urllib.parse

LABELS = {
    "utf-8": "utf-8",
    "utf8": "utf-8",
    "unicode-1-1-utf-8": "utf-8",
    "iso-8859-1": "cp1252",
    "latin1": "cp1252",
    "us-ascii": "cp1252",
    "windows-1252": "cp1252",
    "iso-10646-ucs-2": "utf-16-le",
    "unicodefeff": "utf-16-le",
    "utf-16": "utf-16-le",
    "ucs-2": "utf-16-le",
    "unicode": "utf-16-le",
    "csunicode": "utf-16-le",
    "utf-16le": "utf-16-le",
    "unicodefffe": "utf-16-be",
    "utf-16be": "utf-16-be",
}

BOMS = [(b"\xef\xbb\xbf", "utf-8"), (b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be")]

C0_OR_SPACE = "".join(chr(c) for c in range(0x21))
FORBIDDEN_DOMAIN = set(C0_OR_SPACE + "#%/:<>?@[\\]^|\x7f")
DOTS = re.compile("[.\u3002\uff0e\uff61]")


class TooLong(Exception):
    pass


def html_text(body, charset):
    for bom, codec in BOMS:
        if body.startswith(bom):
            return body[len(bom) :].decode(codec, "replace")
    codec = LABELS.get(charset.strip(" \t\n\f\r").lower(), "utf-8") if charset else "utf-8"
    return body.decode(codec, "replace")


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.links = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ("href", "src") and value is not None:
                self.links.append(value)


def domain_to_ascii(host):
    labels = DOTS.split(host)
    while len(labels) > 1 and labels[-1] == "":
        labels.pop()  # trailing dots: the same name
    out = []
    for label in labels:
        if label == "":
            return None
        if all(ord(c) < 0x80 for c in label):
            out.append(label.lower())
            continue
        try:
            out.append(encodings.idna.ToASCII(label).decode("ascii").lower())
        except UnicodeError as e:
            if "too long" in str(e):
                raise TooLong()
            return None
    ascii_host = ".".join(out)
    if len(ascii_host) > 253 and any(ord(c) >= 0x80 for c in host):
        raise TooLong()
    return ascii_host


def basic_url_host(href):
    """The host of href parsed against an https: page, None when it has
    its own scheme other than http(s) or is a path on the page's host."""
    s = href.strip(C0_OR_SPACE)
    s = s.replace("\t", "").replace("\n", "").replace("\r", "")
    m = re.match(r"([A-Za-z][A-Za-z0-9+.-]*):", s)
    if m:
        scheme = m.group(1).lower()
        rest = s[m.end() :]
        if scheme == "https":
            if not re.match(r"[/\\]{2}", rest):
                return None  # relative to the page
        elif scheme != "http":
            return None
        rest = rest.lstrip("/\\")
    elif re.match(r"[/\\]{2}", s):
        rest = s.lstrip("/\\")
    else:
        return None
    authority = re.split(r"[/\\?#]", rest, 1)[0]
    host = authority.rsplit("@", 1)[-1].split(":", 1)[0]
    if not host:
        return None
    try:
        host = urllib.parse.unquote_to_bytes(host).decode("utf-8")
    except UnicodeDecodeError:
        return None
    ascii_host = domain_to_ascii(host)
    if ascii_host is None or any(c in FORBIDDEN_DOMAIN for c in ascii_host):
        return None
    return ascii_host.rstrip(".")


def reference_hosts(subtype, charset, body):
    if subtype == "html":
        parser = Links()
        parser.feed(html_text(body, charset))
        parser.close()
        links = parser.links
    else:
        links = re.findall(r"(?i)https?://[^\s]+", body.decode("utf-8", "replace"))
    hosts = set()
    for link in links:
        host = basic_url_host(link)
        if host:
            hosts.add(host)
    return hosts


BASE_HOSTS = ["listed.test", "www.listed.test", "b\u00fccher.test", "a.b.deep.test", "clean.test"]
KEPT = "!$&*+~"


def obfuscated_host(rng, html):
    host = rng.choice(BASE_HOSTS)
    if rng.random() < 0.2:
        host = "x" + rng.choice(KEPT) + "y." + host
    chars = []
    for c in host:
        r = rng.random()
        if c == "." and r < 0.1:
            chars.append("\u3002")
        elif c.isascii() and c.isalpha() and r < 0.1:
            chars.append(chr(ord(c.lower()) - ord("a") + 0xFF41))  # fullwidth
        elif c.isascii() and c.isalpha() and r < 0.2:
            chars.append(c.upper())
        elif c.isascii() and c.isalpha() and r < 0.25:
            chars.append("%%%02X" % ord(c))
        else:
            chars.append(c)
    # soft hyphens between the letters, in one of their spellings
    if rng.random() < 0.5:
        count = rng.choice([1, 5, 30, 58, 80])
        spellings = ["\u00ad", "%C2%AD"] + (["&shy;", "&#173;", "&#xAD;"] if html else [])
        spelling = rng.choice(spellings)
        for _ in range(count):
            at = rng.randrange(1, len(chars))
            chars.insert(at, spelling)
    if rng.random() < 0.05:
        chars.append("\u00e4" * 64)  # too long once mapped
    if rng.random() < 0.1:
        chars.append(".")
    return "".join(chars)


def link(rng, html):
    host = obfuscated_host(rng, html)
    # plain text: what a reader's linkifier takes for a link; HTML: every
    # form a browser's URL parser reads
    forms = ["http://", "https://", "HTTP://"]
    if html:
        forms += [
            "https:\\\\",
            "http:\\\\",
            "http:",
            "http:/",
            "http:///",
            "http:\\",
            "//",
            "\\\\",
            "https:///",
            "https:",
        ]
    users = ["", "user:pw@", "u%40x@"] + (["a b@", "x<y>@", "p@q r@"] if html else [])
    url = rng.choice(forms) + (rng.choice(users) if rng.random() < 0.2 else "") + host
    url += rng.choice(["", "/", "/x/y?q=1", ":8080/p", "?q"])
    if html and rng.random() < 0.3:
        # a tab or line break written as a reference, not inside another
        # reference
        outside = [i for i in range(1, len(url)) if "&" not in url[url.rfind(";", 0, i) + 1 : i]]
        at = rng.choice(outside)
        url = url[:at] + rng.choice(["&#9;", "&#10;", "&#x0D;", "&Tab;", "&NewLine;"]) + url[at:]
    return url


def html_body(rng, url):
    quote = rng.choice(['"', "'", ""])
    if quote == "" and re.search(r"[\s>]", url):
        quote = '"'
    value = quote + url + quote
    tag = rng.choice(
        ["<a href=%s>click</a>", '<base href=%s><a href="page">x</a>', "<img src=%s>", "<a class=x href = %s>y</a>"]
    )
    return "<html><body><p>Hello</p>" + tag % value + "</body></html>"


def encoded(rng, text):
    choice = rng.randrange(6)
    if choice == 0:
        return "iso-10646-ucs-2", text.encode("utf-16-le")
    if choice == 1:
        return "unicodefeff", text.encode("utf-16-le")
    if choice == 2:
        return "iso-8859-1", b"\xff\xfe" + text.encode("utf-16-le")
    if choice == 3:
        return "windows-1252", b"\xef\xbb\xbf" + text.encode("utf-8")
    if choice == 4:
        return "utf-16", text.encode("utf-16-le")
    return "utf-8", text.encode("utf-8")


def case(rng):
    html = rng.random() < 0.75
    url = link(rng, html)
    if html:
        charset, body = encoded(rng, html_body(rng, url))
        subtype = rng.choice(["html", "html", "x-amp-html"])
    else:
        charset, body = "utf-8", ("see " + url + " now").encode("utf-8")
        subtype = "plain"
    try:
        expected = " ".join(sorted(reference_hosts("html" if html else "plain", charset, body)))
    except TooLong:
        expected = "LIMIT"
    message = (
        'Subject: links\r\nMIME-Version: 1.0\r\nContent-Type: text/%s; charset="%s"\r\n'
        "Content-Transfer-Encoding: base64\r\n\r\n" % (subtype, charset)
    ).encode("ascii")
    message += base64.encodebytes(body).replace(b"\n", b"\r\n")
    return message, expected


def main():
    rng = random.Random(int(sys.argv[1]))
    for _ in range(int(sys.argv[2])):
        message, expected = case(rng)
        print("C|%s|%s" % (message.hex(), expected))


if __name__ == "__main__":
    main()
