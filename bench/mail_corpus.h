// Generated test mail for the load generator: plausible header fields, a
// plain or HTML text body, and for some messages a multipart/mixed body with
// a base64 attachment, from a few KB to about 100 KB. Deterministic for a
// given seed; some messages carry the markers that the benchmark's rule set
// reacts to (a header that makes the daemon add a header field, a body line
// that makes it reject).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qd::bench {

struct mail_t {
    std::string sender;
    std::vector<std::string> recipients;
    // Values without the blank after the colon, as MTAs send them.
    std::vector<std::pair<std::string, std::string>> headers;
    // CR LF line ends, as it follows the empty line after the header.
    std::string body;
    bool multipart = false;
    bool wants_change = false;
    bool wants_reject = false;
};

struct corpus_options_t {
    std::uint32_t seed = 1;
    // Share of messages (0..1) carrying the header that the rules answer
    // with an added header field.
    double change_ratio = 0.5;
    // Share of messages carrying the body line that the rules reject.
    double reject_ratio = 0.05;
};

std::vector<mail_t> make_corpus(std::size_t count, const corpus_options_t& options);

} // namespace qd::bench
