#include "frontends/spamd/protocol.h"

#include "frontends/request_head/parser_failure.h"
#include "frontends/request_head/reply_text.h"

#include "framework/error.h"

namespace qd::spamd {

using request_head::decimal_value;
using request_head::field_value;

namespace {

constexpr std::string_view command_words[] = {
    "CHECK", "SYMBOLS", "REPORT", "REPORT_IFSPAM", "SKIP", "PING", "PROCESS", "TELL", "HEADERS",
};
constexpr Command command_values[] = {
    CHECK, SYMBOLS, REPORT, REPORT_IFSPAM, SKIP, PING, PROCESS, TELL, HEADERS,
};
static_assert(std::size(command_words) == std::size(command_values));

constexpr std::string_view content_length_name = "Content-length";
constexpr std::size_t content_length_digits = 10;
constexpr const char* log_prefix = "SPAMD protocol parser error: ";

head_limits_t head_limits(const protocol_limits_t& limits)
{
    return head_limits_t{limits.max_line_length, limits.max_header_count};
}

} // namespace

protocol_t::protocol_t(delegate_t* delegate, const protocol_limits_t& limits)
    : delegate_(delegate), limits_(limits), head_(command_words, "SPAMC", head_limits(limits))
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
    content_length_.reset();
    lease_.resize(0);
    release_message();
}

protocol_t::status_t protocol_t::feed(const char* data, std::size_t size)
{
    if (status_ != status_t::need_more || size == 0)
        return status_;
    try {
        const char* pos = data;
        const char* const end = data + size;
        while (phase_ == phase_t::head) {
            switch (head_.put(pos, end)) {
            case head_reader_t::event_t::need_more:
                return status_;
            case head_reader_t::event_t::request_line:
                command_ = command_values[head_.command()];
                break;
            case head_reader_t::event_t::header_line:
                on_header(head_.name(), head_.value());
                if (status_ != status_t::need_more)
                    return status_;
                break;
            case head_reader_t::event_t::end_of_head:
                phase_ = phase_t::message;
                if (content_length_)
                    message_.reserve(*content_length_ +
                                     request_head::reply_head_room); // its budget share is held: no growing copies
                break;
            case head_reader_t::event_t::bad_syntax:
                return fail(qz::EC_PROTOCOL_VIOLATION);
            case head_reader_t::event_t::line_too_long:
            case head_reader_t::event_t::too_many_headers:
                return fail(qz::EC_LIMIT_REACHED);
            }
        }
        // The message: no byte without an announced size, none beyond it.
        const auto count = static_cast<std::size_t>(end - pos);
        const std::size_t room = content_length_ ? *content_length_ - message_.size() : 0;
        if (count > room)
            return fail(qz::EC_PROTOCOL_VIOLATION);
        message_.append(pos, count);
        return status_;
    } catch (const std::exception& e) {
        return fail(e);
    }
}

void protocol_t::on_header(std::string_view name, std::string_view value)
{
    if (name != content_length_name)
        return;
    // Any other form of the value makes the line an ignored one.
    const auto text = field_value(value);
    if (!text)
        return;
    const auto length = decimal_value(*text, content_length_digits);
    if (!length)
        return;
    if (*length > limits_.max_message_size) {
        fail(qz::EC_LIMIT_REACHED);
        return;
    }
    // Refused like an over-size message: the daemon holds too much already.
    if (!lease_.resize(*length)) {
        limits_.budget->log_refusal("spamd", *length);
        fail(qz::EC_LIMIT_REACHED);
        return;
    }
    content_length_ = static_cast<std::uint32_t>(*length);
}

protocol_t::status_t protocol_t::finish()
{
    if (status_ != status_t::need_more)
        return status_;
    try {
        if (phase_ != phase_t::message || message_.size() != content_length_.value_or(0))
            return fail(qz::EC_PROTOCOL_VIOLATION);
        // Parsing the message takes room beside it: admitted only when the
        // budget has it. The rules engine leases what it parses itself, at
        // its measured size and from this connection's share, so the room
        // goes as the message is handed on; the text stays counted here
        // until the reply.
        const std::uint64_t text = message_.size();
        if (!lease_.resize(text + net::check_room(text))) {
            if (limits_.budget)
                limits_.budget->log_refusal("spamd", text);
            return fail(qz::EC_LIMIT_REACHED);
        }
        lease_.resize(text);
        status_ = status_t::complete;
        delegate_->on_command(command_, message_);
        release_message();
        return status_;
    } catch (const std::exception& e) {
        return fail(e);
    }
}

protocol_t::status_t protocol_t::fail(qz::ErrorCode code)
{
    status_ = status_t::failed;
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

void protocol_t::release_message() { std::string().swap(message_); }

} // namespace qd::spamd
