// The host of a URL as a browser resolves it, so that the URL conditions
// look up the name a reader reaches when clicking, not the text an attacker
// wrote: the host as written is percent-decoded, mapped and converted to
// A-labels (IDNA, UTS #46 non-transitional, by libidn2: "BÜCHER.test" and
// "bücher。test" both give "xn--bcher-kva.test"), lower-cased, and its
// trailing dots dropped ("listed.test.." is "listed.test"). "_" is a label
// character. A host whose last label is a number is an IPv4 address in any
// form browsers accept (one to four parts, each decimal, octal with a
// leading 0 or hexadecimal with 0x) and comes out as four decimal octets
// ("0x7f.1" is "127.0.0.1").
//
// The printable ASCII a browser keeps in a host stays in it ("x!y.test",
// "a$b.test"), but not what ends a host or cannot be in one (white space,
// controls, "#%/:<>?@[\]^|").
//
// Lengths are checked after the mapping: "list" with soft hyphens
// (U+00AD, which UTS #46 drops) between its letters and "ed.test" is
// listed.test however many there are. An internationalised name still
// longer than `max_host_length` bytes, or with a label over 63, once
// mapped, is no name a browser resolves and none shorter can be checked
// in its place: "mime: Scan limit reached", and block_unchecked decides.
// So is a host written in more than `max_written_host` bytes. (An ASCII
// name is reported as it is; the lookups know a label of 64 is none.)
//
// None when no browser could reach the host: a bad "%" escape, a byte a
// host name cannot hold, invalid UTF-8, an empty label, a last label that
// starts with a digit but is no number, an IPv4 part out of range. A label
// that IDNA refuses although it is valid UTF-8 (browsers are laxer than
// libidn2, e.g. about hyphens) takes the labels to its left with it: its
// parent domain is what gets checked.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qd::utils {

// The longest name DNS resolves, without its root dot.
constexpr std::size_t max_host_length = 253;
// The most bytes a host may be written in: the longest name escaped, with
// many ignorable characters between its letters, fits.
constexpr std::size_t max_written_host = 16384;

// IDNA is the costly step (about a microsecond a call): one text may ask
// for this many conversions, repeated hosts answered from a cache. Past
// it the text is not checked: "mime: Scan limit reached" (one Warning
// names the bound), and block_unchecked decides.
constexpr std::size_t max_idna_conversions = 2000;

// The hosts of one text: its IDNA budget and the conversions made so far.
class url_hosts_t {
public:
    // canonical_url_host, non-ASCII hosts through the cache.
    std::optional<std::string> canonical(std::string_view written);
    // Counts one IDNA call; throws past max_idna_conversions.
    void count_conversion();

private:
    std::size_t conversions_ = 0;
    std::unordered_map<std::string, std::optional<std::string>> converted_;
};

// Where a host written at data[at] ends in running text: at the first
// character no host name holds. ASCII letters, digits, "-", "_", ".", "%"
// belong to it, and so does other Unicode (letters, marks, symbols, the
// full stops and fullwidth forms UTS #46 maps to those) but not white
// space, controls, punctuation (a closing quote or bracket, an ellipsis)
// or bytes that are not UTF-8: “http://listed.test” is listed.test.
std::size_t url_host_end(const char* data, std::size_t at, std::size_t size);
// Where the host a browser reads at data[at] ends: past the printable
// ASCII it keeps ("x!y.listed.test"), not counting such characters at the
// end ("listed.test)." is listed.test). At least `url_host_end`.
std::size_t url_browser_host_end(const char* data, std::size_t at, std::size_t size);

std::optional<std::string> canonical_url_host(std::string_view written, url_hosts_t& hosts);
// With a budget of its own.
std::optional<std::string> canonical_url_host(std::string_view written);

} // namespace qd::utils
