/*
 * Reads a request head one byte at a time as a state machine. put() hands each byte to the step
 * for the current state, which stores what it needs in `line_` and returns an event; anything but
 * need_more ends the call. The request line is matched while it arrives, then `line_` is reused
 * for one header line after another until the empty line. Both the end of the head and a failure
 * are final until reset().
 */
#include "frontends/request_head/head_reader.h"

namespace qd::request_head {

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';

bool is_printable(char byte)
{
    const auto b = static_cast<unsigned char>(byte);
    // Tab, DEL and every byte from 0x80 up fall outside, so UTF-8 text in a header line is a
    // syntax error.
    return b >= 0x20 && b <= 0x7E;
}

bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }

bool is_failure(head_reader_t::event_t event)
{
    return event == head_reader_t::event_t::bad_syntax || event == head_reader_t::event_t::line_too_long ||
           event == head_reader_t::event_t::too_many_headers;
}

} // namespace

head_reader_t::head_reader_t(std::span<const std::string_view> commands, std::string_view protocol,
                             head_limits_t limits)
    : commands_(commands), protocol_(protocol), limits_(limits)
{
    reset();
}

void head_reader_t::reset()
{
    state_ = state_t::request;
    failure_ = event_t::need_more;
    line_.clear();
    // Also gives the vector its size, one entry per command word, which put_request() relies on.
    ruled_out_.assign(commands_.size(), false);
    colon_ = std::string::npos;
    command_ = 0;
    header_count_ = 0;
}

head_reader_t::event_t head_reader_t::put(const char*& pos, const char* end)
{
    while (pos != end && state_ != state_t::done && state_ != state_t::failed) {
        const char byte = *pos;
        // The two LF states change this only when the LF arrives, so a CR followed by any other
        // byte fails.
        event_t event = event_t::bad_syntax;
        switch (state_) {
        case state_t::request:
            event = put_request(byte);
            break;
        case state_t::line_start:
            event = put_line_start(byte);
            break;
        case state_t::line:
            event = put_line(byte);
            break;
        case state_t::line_lf:
            if (byte == LF) {
                state_ = state_t::line_start;
                event = event_t::need_more;
            }
            break;
        case state_t::empty_lf:
            if (byte == LF) {
                state_ = state_t::done;
                event = event_t::end_of_head;
            }
            break;
        case state_t::done:
        case state_t::failed:
            break;
        }
        if (is_failure(event))
            return fail(event); // the failing byte stays unconsumed
        // Moved before an event is returned, so the next call starts at the byte after the
        // completed element.
        ++pos;
        if (event != event_t::need_more)
            return event;
    }
    if (state_ == state_t::done)
        return event_t::end_of_head;
    if (state_ == state_t::failed)
        return failure_;
    return event_t::need_more;
}

// The request line is matched against every command word at once: a byte
// is accepted while the line read so far is the beginning of at least one
// complete request line. Its length is bounded by the longest such line;
// each byte is compared once per word still in the running.
head_reader_t::event_t head_reader_t::put_request(char byte)
{
    line_.push_back(byte);
    bool viable = false;
    for (std::size_t word = 0; word < commands_.size(); ++word) {
        // A word once ruled out must stay out, because request_byte_fits() checks the newest byte
        // only and trusts that the earlier ones matched.
        if (ruled_out_[word])
            continue;
        if (!request_byte_fits(word)) {
            ruled_out_[word] = true;
            continue;
        }
        viable = true;
        // Word, space and protocol are followed by six bytes: "/", digit, ".", digit, CR, LF. For
        // "CHECK" and "SPAMC" that is 5 + 1 + 5 + 6 = 17.
        const std::size_t full = commands_[word].size() + 1 + protocol_.size() + 6;
        if (line_.size() == full) {
            command_ = word;
            line_.clear();
            state_ = state_t::line_start;
            return event_t::request_line;
        }
    }
    return viable ? event_t::need_more : event_t::bad_syntax;
}

bool head_reader_t::request_byte_fits(std::size_t word) const
{
    const std::string_view w = commands_[word];
    // With "CHECK" and "SPAMC" the tail is 11: offset 5 must be the space, 6 to 10 the protocol,
    // 11 the slash, and 12 to 16 the version, CR and LF. The byte under test must already be in
    // `line_`.
    const std::size_t tail = w.size() + 1 + protocol_.size(); // offset of "/"
    const std::size_t j = line_.size() - 1;
    const char c = line_[j];
    if (j < w.size())
        return c == w[j];
    if (j == w.size())
        return c == ' ';
    if (j < tail)
        return c == protocol_[j - w.size() - 1];
    switch (j - tail) {
    case 0:
        return c == '/';
    case 1:
        return is_digit(c);
    case 2:
        return c == '.';
    case 3:
        return is_digit(c);
    case 4:
        return c == CR;
    case 5:
        return c == LF;
    default:
        return false;
    }
}

head_reader_t::event_t head_reader_t::put_line_start(char byte)
{
    // Tested before the count limit, so a head with exactly max_header_count lines can still be
    // ended. With a limit of 2, the first byte of a third header line fails.
    if (byte == CR) {
        state_ = state_t::empty_lf;
        return event_t::need_more;
    }
    if (!is_printable(byte))
        return event_t::bad_syntax;
    if (header_count_ >= limits_.max_header_count)
        return event_t::too_many_headers;
    // put_line() checks the length only from the second byte on, so a limit of zero has to be
    // caught here.
    if (limits_.max_line_length == 0)
        return event_t::line_too_long;
    // Counted at the first byte, so header_count() includes a line that is still being read.
    ++header_count_;
    line_.assign(1, byte);
    colon_ = std::string::npos;
    state_ = state_t::line;
    return event_t::need_more;
}

head_reader_t::event_t head_reader_t::put_line(char byte)
{
    if (byte == CR) {
        // A name needs its colon, and the value at least one byte.
        if (colon_ == std::string::npos || colon_ + 1 == line_.size())
            return event_t::bad_syntax;
        state_ = state_t::line_lf;
        // Reported before the LF is seen. `line_` stays untouched until the next call, where a
        // missing LF still fails the head.
        return event_t::header_line;
    }
    if (!is_printable(byte))
        return event_t::bad_syntax;
    // Checked before the byte is stored, so `line_` never exceeds the limit. A line of exactly
    // that length is accepted, since its CR is handled above.
    if (line_.size() >= limits_.max_line_length)
        return event_t::line_too_long;
    // For ":a:b" the colon at offset 0 is skipped and `colon_` becomes 2, giving the name ":a" and
    // the value "b".
    line_.push_back(byte);
    // The first byte always belongs to the name, even when it is a colon.
    if (byte == ':' && colon_ == std::string::npos && line_.size() > 1)
        colon_ = line_.size() - 1;
    return event_t::need_more;
}

head_reader_t::event_t head_reader_t::fail(event_t why)
{
    state_ = state_t::failed;
    failure_ = why;
    // `colon_` may keep its old offset while the line is now empty, so name() and value() must not
    // be used after a failure.
    line_.clear();
    return why;
}

std::optional<std::string_view> field_value(std::string_view raw)
{
    // A lone space is ignored, while two spaces and "x" give " x".
    if (raw.size() < 2 || raw[0] != ' ')
        return std::nullopt;
    return raw.substr(1);
}

std::optional<std::uint64_t> decimal_value(std::string_view text, std::size_t max_digits)
{
    // Nineteen nines still fit into 64 bits, twenty would not. A `max_digits` above 19 yields
    // nothing, however short the text.
    if (text.empty() || text.size() > max_digits || max_digits > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c))
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

} // namespace qd::request_head
