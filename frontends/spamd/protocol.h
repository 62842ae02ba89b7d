// Incremental parser of one spamd request as spamc sends it: the request
// line "<COMMAND> SPAMC/<d>.<d>", header lines, the empty line, then the
// message, whose size a "Content-length" header announces. spamc half-closes
// after the message, so the request is complete only at the end of the
// input: `feed` never reports a command, `finish` reports exactly one
// outcome (the command with its message, or a protocol error).
//
// Sans-I/O: the endpoint hands in every chunk it reads and tells the parser
// about end of file; the parser keeps its position between calls and
// accepts a request cut at any byte. It reports through `delegate_t`, whose
// string arguments are valid only during the call.
//
// Only "Content-length" is acted on, and only as "Content-length: " followed
// by 1 to 10 digits; any other header line is read and ignored. Bounds, all
// in `protocol_limits_t`: the length of a header line, the number of header
// lines, and the announced message size, which is checked when its line is
// read, before anything is sized by it. A message byte without an announced
// size, or beyond it, is refused at once.
//
// Errors handed to `on_protocol_error` (codes of the "qz.Error" category):
// - EC_PROTOCOL_VIOLATION (12, "Protocol violation"): the grammar is broken,
//   or the input ends early; no log line.
// - EC_LIMIT_REACHED (36, "Resource limit reached"): a limit was exceeded;
//   no log line.
// - the code derived from a `std::exception` caught during `feed` or
//   `finish` (out of memory, or one that left a delegate operation), after
//   the Error line "SPAMD protocol parser error: " and the exception's text.
#pragma once

#include "frontends/request_head/head_reader.h"
#include "net/message_budget.h"

#include "error.pb.h"
#include "spamd.pb.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace qd::spamd {

using request_head::head_limits_t;
using request_head::head_reader_t;

// spamc sends a handful of header lines ("User", "Content-length", and a few
// options); these bounds leave room for any of them while capping what one
// connection can make the daemon hold before its message starts.
inline constexpr std::size_t default_max_line_length = 4096;
inline constexpr std::size_t default_max_header_count = 100;
// The message is held whole in memory; 64 MiB is also the largest native
// request the daemon accepts.
inline constexpr std::uint32_t default_max_message_size = 64u * 1024 * 1024;

struct protocol_limits_t {
    std::size_t max_line_length = default_max_line_length;     // see head_limits_t
    std::size_t max_header_count = default_max_header_count;   // see head_limits_t
    std::uint32_t max_message_size = default_max_message_size; // largest accepted "Content-length"
    // Where the announced message takes its share (see net/message_budget.h);
    // null for none.
    net::message_budget_t* budget = &net::daemon_budget();
};

class protocol_t {
public:
    class delegate_t {
    public:
        // The request is malformed, exceeds a limit, or parsing failed.
        virtual void on_protocol_error(const boost::system::error_code& error) = 0;
        // The request is complete; `message` is empty when none was sent.
        // The delegate may take the text over (the parser drops it after
        // the call) rather than copy it.
        virtual void on_command(Command command, std::string& message) = 0;

    protected:
        ~delegate_t() = default;
    };

    enum class status_t : std::uint8_t {
        need_more, // keep feeding; for spamd the outcome only comes with finish()
        complete,  // on_command was called
        failed,    // on_protocol_error was called
    };

    // `delegate` is not owned and must outlive the parser.
    explicit protocol_t(delegate_t* delegate, const protocol_limits_t& limits = {});

    // Consumes the chunk. Calls on_protocol_error, once, when the chunk breaks
    // the request; never on_command. Nothing is read once an outcome is
    // reported.
    status_t feed(const char* data, std::size_t size);

    // End of input: reports the outcome, unless one was already reported.
    status_t finish();

    // Starts over with an empty request (done by the constructor; the
    // endpoint serves one request per parser and never calls it).
    void reset();

    status_t status() const { return status_; }
    // The head is still being read: nothing failed and no empty line yet.
    bool head_pending() const { return status_ == status_t::need_more && phase_ == phase_t::head; }
    // Every byte the request announced is in: only the end of input can
    // follow (anything else breaks the request).
    bool message_read() const
    {
        return status_ == status_t::need_more && phase_ == phase_t::message &&
               message_.size() == content_length_.value_or(0);
    }
    const protocol_limits_t& limits() const { return limits_; }
    // The connection's share the request is held in (nullptr without a
    // budget), for what its check holds below.
    const std::shared_ptr<net::message_budget_t::account_t>& budget_account() const { return lease_.account(); }

private:
    enum class phase_t : std::uint8_t { head, message };

    void on_header(std::string_view name, std::string_view value);
    status_t fail(qz::ErrorCode code);
    status_t fail(const std::exception& e);
    void release_message();

    delegate_t* delegate_;
    protocol_limits_t limits_;
    // The announced message's share of the budget, held with the parser.
    net::message_budget_t::lease_t lease_;
    head_reader_t head_;
    phase_t phase_ = phase_t::head;
    status_t status_ = status_t::need_more;
    Command command_ = CHECK;
    // Set by the last "Content-length" line that took effect.
    std::optional<std::uint32_t> content_length_;
    std::string message_;
};

} // namespace qd::spamd
