// Bounded reader of the head of a spamc-style request: the request line
// ("<WORD> <PROTO>/<digit>.<digit>" CR LF), header lines ("<name>:<value>"
// CR LF) and the empty line that ends them. The spamd protocol and the
// line-based rspamd protocol share this syntax and differ only in their
// command words, the protocol name and the header names they act on.
//
// The reader is fed from a buffer and stops at every complete element so
// that the protocol parser can act on it at that very byte; "need more
// bytes" is an outcome, not an error. It copies at most one header line
// (bounded by `head_limits_t::max_line_length`) and counts header lines
// against `head_limits_t::max_header_count`. It never throws on input: a
// byte that breaks the grammar or a limit ends reading with its own event.
//
// Grammar, every word matched exactly and case-sensitively:
// - request line: one of the command words, one space, the protocol name,
//   "/", a digit, ".", a digit, CR, LF;
// - header line: a name of printable bytes (0x20-0x7E, space included) up to
//   the first ":" after its first byte, a value of at least one printable
//   byte, CR, LF; there are no continuation lines;
// - the empty line: CR LF at the start of a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qd::request_head {

struct head_limits_t {
    // Bytes of one header line, name, colon and value, CR LF not counted.
    std::size_t max_line_length;
    // Header lines between the request line and the empty line.
    std::size_t max_header_count;
};

class head_reader_t {
public:
    enum class event_t : std::uint8_t {
        need_more,        // every byte given was consumed, nothing is complete
        request_line,     // the request line's LF was read: command() is valid
        header_line,      // a header line's CR was read: name() and value() are valid
        end_of_head,      // the empty line's LF was read: the message follows
        bad_syntax,       // the byte at the stop position breaks the grammar
        line_too_long,    // a header line grew past max_line_length
        too_many_headers, // a header line began after max_header_count lines
    };

    // `commands` (the words of the request line) and `protocol` (such as
    // "SPAMC") must outlive the reader.
    head_reader_t(std::span<const std::string_view> commands, std::string_view protocol, head_limits_t limits);

    // Reads from `pos` up to `end` and stops after the byte that completes an
    // element, or at the byte that fails; `pos` is moved past what was
    // consumed. After `end_of_head` or a failure nothing more is consumed and
    // the same event is returned again.
    event_t put(const char*& pos, const char* end);

    // Back to the start of a request line.
    void reset();

    // Index into `commands` of the request line's word; valid after
    // `request_line`.
    std::size_t command() const { return command_; }
    // The last header line, split at its first colon after the first byte;
    // the value is every byte after that colon. Valid after `header_line`
    // until the next call of put().
    std::string_view name() const { return std::string_view(line_).substr(0, colon_); }
    std::string_view value() const { return std::string_view(line_).substr(colon_ + 1); }
    std::size_t header_count() const { return header_count_; }
    const head_limits_t& limits() const { return limits_; }

private:
    enum class state_t : std::uint8_t { request, line_start, line, line_lf, empty_lf, done, failed };

    event_t put_request(char byte);
    event_t put_line_start(char byte);
    event_t put_line(char byte);
    // Whether the line's last byte continues a request line of that word.
    bool request_byte_fits(std::size_t word) const;
    event_t fail(event_t why);

    std::span<const std::string_view> commands_;
    std::string_view protocol_;
    head_limits_t limits_;
    state_t state_ = state_t::request;
    event_t failure_ = event_t::need_more;
    std::string line_;
    // Per command word, whether the request line read so far has left it.
    std::vector<bool> ruled_out_;
    std::size_t colon_ = std::string::npos;
    std::size_t command_ = 0;
    std::size_t header_count_ = 0;
};

// The value of a header line that a protocol acts on: a recognised line
// takes effect only when its colon is followed by exactly one space and at
// least one more byte. Returns what follows that space (further spaces
// included), or nothing for a line to ignore.
std::optional<std::string_view> field_value(std::string_view raw);

// 1 to `max_digits` decimal digits (leading zeros allowed) as a number;
// nothing for an empty text, more digits or any other byte. `max_digits` is
// at most 19, so the result never overflows.
std::optional<std::uint64_t> decimal_value(std::string_view text, std::size_t max_digits);

} // namespace qd::request_head
