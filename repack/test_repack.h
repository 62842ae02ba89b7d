// Test support of the repacker's tests: the checkout's own report
// templates and a message with two attachments.
#pragma once

#include "rules/test_messages.h"

#include <string>

namespace qd::repacker::testing {

inline const std::string source_templates = QD_SOURCE_DIR "/templates";

// Two attachments, one of them named to climb out of an extraction folder.
inline std::string two_attachments(const std::string& second_name = "../../evil.sh")
{
    return rules::testing::crlf({
        "From: alice@example.com",
        "To: bob@example.org",
        "Subject: files",
        "MIME-Version: 1.0",
        "Content-Type: multipart/mixed; boundary=\"b1\"",
        "",
        "--b1",
        "Content-Type: text/plain",
        "",
        "see attached",
        "--b1",
        "Content-Type: application/octet-stream",
        "Content-Disposition: attachment; filename=\"a.exe\"",
        "",
        "first",
        "--b1",
        "Content-Type: application/octet-stream",
        "Content-Disposition: attachment; filename=\"" + second_name + "\"",
        "",
        "second",
        "--b1--",
    });
}

} // namespace qd::repacker::testing
