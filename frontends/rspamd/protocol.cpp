/*
 * Turns the bytes of one request into delegate calls, however the input is cut into chunks. feed()
 * runs a phase machine: the head reader yields the command and the header lines, on_header() acts
 * on those it knows, and the message is gathered until it has the announced length and complete()
 * hands it on. A refusal goes through fail(), and the failed status then sticks until reset(). One
 * budget lease covers the announced length and the envelope bytes together.
 */
#include "frontends/rspamd/protocol.h"

#include "frontends/request_head/parser_failure.h"
#include "frontends/request_head/reply_text.h"

#include "framework/error.h"

#include <algorithm>

namespace qd::rspamd {

namespace {

// The head reader reports a command as an index that feed() applies to command_values, so both
// arrays must keep the same order; the assertion below compares just their lengths.
constexpr std::string_view command_words[] = {"CHECK", "SYMBOLS", "PING", "PROCESS"};
constexpr Command command_values[] = {CHECK, SYMBOLS, PING, PROCESS};
static_assert(std::size(command_words) == std::size(command_values));

// Ten digits can exceed 32 bits, as 9999999999 does, so the value is checked against the limits
// before it is narrowed.
constexpr std::size_t content_length_digits = 10;
constexpr std::size_t recipient_number_digits = 3;
constexpr const char* log_prefix = "RSPAMD protocol parser error: ";

qd::request_head::head_limits_t head_limits(const protocol_limits_t& limits)
{
    return qd::request_head::head_limits_t{limits.max_line_length, limits.max_header_count};
}

} // namespace

std::string strip_angle_brackets(const std::string& text)
{
    // The size test comes first because front() and back() need a non-empty string. "<a@b>" has 5
    // characters and yields the 3 that start at index 1.
    if (text.size() > 1 && text.front() == '<' && text.back() == '>')
        return text.substr(1, text.size() - 2);
    return text;
}

protocol_t::protocol_t(delegate_t* delegate, const protocol_limits_t& limits)
    : delegate_(delegate), limits_(limits), head_(command_words, "RSPAMC", head_limits(limits))
{
    if (limits_.budget)
        lease_ = net::message_budget_t::lease_t(*limits_.budget);
    reset();
}

void protocol_t::reset()
{
    head_.reset();
    phase_ = phase_t::head;
    status_ = status_t::need_more;
    content_length_ = 0;
    recipient_budget_ = 0;
    discarded_ = 0;
    oversize_ = false;
    envelope_bytes_ = 0;
    lease_.resize(0);
    release_message();
}

protocol_t::status_t protocol_t::feed(const char* data, std::size_t size)
{
    // Failure is final, but a completed parser goes on: a further byte must reach the check at the
    // end that reports it as a violation.
    if (status_ == status_t::failed || size == 0)
        return status_;
    try {
        using event_t = qd::request_head::head_reader_t::event_t;
        const char* pos = data;
        const char* const end = data + size;
        while (phase_ == phase_t::head) {
            switch (head_.put(pos, end)) {
            case event_t::need_more:
                return status_;
            case event_t::request_line:
                command_ = command_values[head_.command()];
                break;
            case event_t::header_line:
                on_header(head_.name(), head_.value());
                if (status_ == status_t::failed)
                    return status_;
                break;
            case event_t::end_of_head:
                phase_ = phase_t::message;
                release_message();
                // A length over the limit followed by a length of 0 leaves no bytes to read and
                // drop, so the refusal is due here.
                if (oversize_ && content_length_ == 0)
                    return fail(qz::EC_LIMIT_REACHED);
                if (content_length_ == 0)
                    complete();
                else if (!oversize_)
                    message_.reserve(content_length_ +
                                     request_head::reply_head_room); // its budget share is held: no growing copies
                break;
            case event_t::bad_syntax:
                return fail(qz::EC_PROTOCOL_VIOLATION);
            case event_t::line_too_long:
            case event_t::too_many_headers:
                return fail(qz::EC_LIMIT_REACHED);
            }
        }
        // complete() may have failed on the budget with the phase still at message; going on would
        // find the empty message complete and report a second error.
        if (status_ == status_t::failed)
            return status_;
        if (phase_ == phase_t::message && oversize_) {
            // Read to the announced end without keeping it, so that the
            // refusal reaches a peer that is done sending.
            const std::uint64_t take = std::min<std::uint64_t>(content_length_ - discarded_, end - pos);
            discarded_ += take;
            pos += take;
            if (discarded_ == content_length_)
                return fail(qz::EC_LIMIT_REACHED);
        } else if (phase_ == phase_t::message) {
            // message_ stops growing at content_length_, so this subtraction cannot wrap; bytes
            // past the announced end stay unread for the check below.
            const std::size_t wanted = content_length_ - message_.size();
            const std::size_t take = std::min(wanted, static_cast<std::size_t>(end - pos));
            message_.append(pos, take);
            pos += take;
            if (message_.size() == content_length_)
                complete();
        }
        // One request per connection: nothing may follow it.
        if (status_ == status_t::complete && pos != end)
            return fail(qz::EC_PROTOCOL_VIOLATION);
        return status_;
    } catch (const std::exception& e) {
        return fail(e);
    }
}

void protocol_t::on_header(std::string_view name, std::string_view value)
{
    // Every recognised line wants exactly one space after its colon.
    const auto text = qd::request_head::field_value(value);
    if (!text)
        return;
    if (name == "Content-length") {
        const auto length = qd::request_head::decimal_value(*text, content_length_digits);
        // A malformed length is ignored and an earlier one stands: "9 " with its trailing space
        // leaves 0 if nothing came before.
        if (!length)
            return;
        // Both limits must be passed, so a discard limit below the message limit does not turn
        // away an acceptable message. What remains is at most the larger of two 32-bit limits, so
        // the later cast loses nothing.
        if (*length > limits_.max_message_size && *length > limits_.max_discard_size) {
            fail(qz::EC_LIMIT_REACHED);
            return;
        }
        // Over the limit: refused once the announced bytes have been read.
        // A later, smaller length does not lift the refusal.
        oversize_ = oversize_ || *length > limits_.max_message_size;
        if (!oversize_ && !hold(*length)) {
            limits_.budget->log_refusal("rspamd", *length);
            oversize_ = true;
        }
        content_length_ = static_cast<std::uint32_t>(*length);
    } else if (oversize_) {
        // A refused request hands nothing on.
        return;
    } else if (name == "Recipient-Number") {
        if (const auto number = qd::request_head::decimal_value(*text, recipient_number_digits))
            recipient_budget_ = static_cast<std::uint32_t>(*number);
    } else if (name == "From") {
        if (hold_envelope(text->size()))
            delegate_->on_from(strip_angle_brackets(std::string(*text)));
    } else if (name == "Helo") {
        if (hold_envelope(text->size()))
            delegate_->on_helo(std::string(*text));
    } else if (name == "IP") {
        if (hold_envelope(text->size()))
            delegate_->on_address(std::string(*text));
    } else if (name == "Rcpt") {
        // Recipients beyond the announced number are dropped silently.
        if (recipient_budget_ == 0)
            return;
        --recipient_budget_;
        if (hold_envelope(text->size()))
            delegate_->on_rcpt(strip_angle_brackets(std::string(*text)));
    }
}

bool protocol_t::hold_envelope(std::size_t bytes)
{
    envelope_bytes_ += bytes;
    if (envelope_bytes_ <= limits_.max_envelope_bytes && hold(oversize_ ? 0 : content_length_))
        return true;
    if (limits_.budget)
        limits_.budget->log_refusal("rspamd", envelope_bytes_);
    fail(qz::EC_LIMIT_REACHED);
    return false;
}

// Sets the lease to a total instead of adding to it, so a second length replaces the share of the
// first.
bool protocol_t::hold(std::uint64_t message_bytes) { return lease_.resize(message_bytes + envelope_bytes_); }

void protocol_t::complete()
{
    // Parsing the message takes room beside it: admitted only when the
    // budget has it. The rules engine leases what it parses itself, at its
    // measured size and from this connection's share, so the room goes as
    // the message is handed on; the text stays counted here until the
    // reply.
    if (!hold(content_length_ + net::check_room(content_length_))) {
        if (limits_.budget)
            limits_.budget->log_refusal("rspamd", content_length_);
        fail(qz::EC_LIMIT_REACHED);
        return;
    }
    hold(content_length_);
    // Set before the call below, so the delegate already sees a complete request; if it throws,
    // feed() turns the status to failed.
    phase_ = phase_t::done;
    status_ = status_t::complete;
    delegate_->on_command(command_, message_);
    release_message();
}

protocol_t::status_t protocol_t::fail(qz::ErrorCode code)
{
    status_ = status_t::failed;
    // The text is freed before the delegate hears of the failure; the lease stays until reset() or
    // destruction.
    release_message();
    delegate_->on_protocol_error(qz::make_error_code(code));
    return status_;
}

// An exception that leaves on_protocol_error here is logged and dropped.
protocol_t::status_t protocol_t::fail(const std::exception& e)
{
    status_ = status_t::failed;
    release_message();
    request_head::report_parser_failure(*delegate_, log_prefix, e);
    return status_;
}

// Swapping with a temporary frees the buffer, which clear() would usually keep at its reserved
// capacity.
void protocol_t::release_message() { std::string().swap(message_); }

} // namespace qd::rspamd
