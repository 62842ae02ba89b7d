// Test support: message fixtures for the rules tests.
#pragma once

#include "mime/message.h"

#include <string>
#include <vector>

namespace qd::rules::testing {

// Ends every line with CRLF, the last one included. An empty string in the list becomes the blank
// line that separates headers from a body, and an empty list gives an empty text.
inline std::string crlf(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += l + "\r\n";
    return out;
}

// Entities: 1 (mixed), 1.1 text/plain UTF-8, 1.2 (alternative), 1.2.1
// text/plain ISO-8859-1 quoted-printable, 1.2.2 text/html, 1.3 an
// attachment "report.exe". The Subject is an encoded word ("Grüße").
inline std::string multipart_message()
{
    // The entity ids listed above follow from the order and nesting of the parts, so adding or
    // moving a part renumbers those after it. The inner boundary "b2" must close before the next
    // "--b1" line.
    return crlf({
        "From: Alice <alice@example.com>",
        "To: bob@example.org",
        "Subject: =?UTF-8?B?R3LDvMOfZQ==?= from Alice",
        "Message-ID: <m1@example.com>",
        "MIME-Version: 1.0",
        "Content-Type: multipart/mixed; boundary=\"b1\"",
        "",
        "--b1",
        "Content-Type: text/plain; charset=utf-8",
        "",
        "Hello world, caf\xc3\xa9 au lait",
        "--b1",
        "Content-Type: multipart/alternative; boundary=\"b2\"",
        "",
        "--b2",
        "Content-Type: text/plain; charset=iso-8859-1",
        "Content-Transfer-Encoding: quoted-printable",
        "",
        "Sch=F6ne Gr=FC=DFe",
        "--b2",
        "Content-Type: text/html",
        "",
        "<p>invoice</p>",
        "--b2--",
        "--b1",
        "Content-Type: application/octet-stream",
        "Content-Disposition: attachment; filename=\"report.exe\"",
        "Content-Transfer-Encoding: base64",
        "",
        "TVqQAA==",
        "--b1--",
    });
}

// A message of one entity without MIME headers. Both arguments go in as they are, with no encoding
// or folding, and the body gains a final CRLF: by default it is "Just text\r\n".
inline std::string simple_message(const std::string& subject = "Hello", const std::string& body = "Just text")
{
    return crlf({"From: alice@example.com", "To: bob@example.org", "Subject: " + subject,
                 "Message-ID: <s1@example.com>", "", body});
}

// The length goes along with the pointer, so a NUL byte inside a fixture does not cut the text
// short.
inline std::shared_ptr<mime::message_t> parse(const std::string& text) { return mime::parse(text.data(), text.size()); }

} // namespace qd::rules::testing
