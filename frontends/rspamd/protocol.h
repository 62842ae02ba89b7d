// Incremental parser of one request of the line-based rspamd protocol, as an
// MTA's rspamc client sends it: the request line "<COMMAND> RSPAMC/<d>.<d>",
// header lines carrying the envelope, the empty line, then the message of
// the size "Content-length" announces. A connection carries one request:
// it is complete when the announced message has arrived (at the empty line
// when none is announced), and any byte after it is an error.
//
// Sans-I/O: the endpoint hands in every chunk it reads; the parser keeps its
// position between calls and accepts a request cut at any byte. Each part of
// the request reaches `delegate_t` at the byte that completes it (an
// envelope line at its CR, the command at the last message byte); string
// arguments are valid only during the call.
//
// Header lines acted on, each only as "<Name>: " followed by at least one
// byte (other forms, and every other name, are read and ignored):
// "IP", "Helo", "From" (angle brackets removed), "Rcpt" (angle brackets
// removed; only as many as the last "Recipient-Number" allows, 1 to 3
// digits), "Content-length" (1 to 10 digits). Bounds, all in
// `protocol_limits_t`: the length of a header line, the number of header
// lines, and the announced message size, checked when its line is read,
// before anything is sized by it. A size over the limit (up to
// `max_discard_size`) is refused with EC_LIMIT_REACHED once the whole
// announced request has been read and dropped, so the peer is done sending
// when it is answered; the envelope lines of such a request reach no one.
//
// Errors handed to `on_protocol_error` (codes of the "qz.Error" category):
// - EC_PROTOCOL_VIOLATION (12, "Protocol violation"): the grammar is broken,
//   or a byte follows the complete request; no log line.
// - EC_LIMIT_REACHED (36, "Resource limit reached"): a limit was exceeded;
//   no log line.
// - the code derived from a `std::exception` caught during `feed` (out of
//   memory, or one that left a delegate operation), after the Error line
//   "RSPAMD protocol parser error: " and the exception's text.
#pragma once

#include "frontends/request_head/head_reader.h"
#include "net/message_budget.h"

#include "error.pb.h"
#include "rspamd.pb.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace qd::rspamd {

inline constexpr std::size_t default_max_line_length = 4096;
// Room for the 999 "Rcpt" lines a "Recipient-Number" can allow, plus the
// other envelope lines.
inline constexpr std::size_t default_max_header_count = 1100;
// The message is held whole in memory; 64 MiB is also the largest native
// request the daemon accepts.
inline constexpr std::uint32_t default_max_message_size = 64u * 1024 * 1024;

// A message over the limit is read and dropped up to this size, so that the
// refusal reaches a peer that reads only once it has sent everything;
// beyond it the request is refused at its "Content-length" line.
inline constexpr std::uint32_t default_max_discard_size = 256u * 1024 * 1024;

// The envelope lines handed on ("From", "Helo", "IP", "Rcpt") of one
// request: a thousand recipients of 250 bytes, with room for the rest.
inline constexpr std::size_t default_max_envelope_bytes = 256 * 1024;

struct protocol_limits_t {
    std::size_t max_line_length = default_max_line_length;     // see qd::request_head::head_limits_t
    std::size_t max_header_count = default_max_header_count;   // see qd::request_head::head_limits_t
    std::uint32_t max_message_size = default_max_message_size; // largest accepted "Content-length"
    std::uint32_t max_discard_size = default_max_discard_size; // largest one read to its end when refused
    // The envelope lines handed on, held with the request and counted in
    // its share of the budget: past it the request is refused as one over
    // the size limit.
    std::size_t max_envelope_bytes = default_max_envelope_bytes;
    // Where the announced message takes its share (see net/message_budget.h);
    // null for none. A request that would pass it is refused as one over
    // the size limit.
    net::message_budget_t* budget = &net::daemon_budget();
};

class protocol_t {
public:
    class delegate_t {
    public:
        // The request is malformed, exceeds a limit, or parsing failed.
        virtual void on_protocol_error(const boost::system::error_code& error) = 0;
        // The value of an "IP" line, unchecked.
        virtual void on_address(const std::string& address) = 0;
        // The value of a "Helo" line.
        virtual void on_helo(const std::string& helo) = 0;
        // The value of a "From" line, angle brackets removed.
        virtual void on_from(const std::string& from) = 0;
        // The value of an accepted "Rcpt" line, angle brackets removed.
        virtual void on_rcpt(const std::string& rcpt) = 0;
        // The request is complete; `message` is exactly the announced bytes.
        virtual void on_command(Command command, std::string& message) = 0;

    protected:
        ~delegate_t() = default;
    };

    enum class status_t : std::uint8_t {
        need_more, // the request is not complete yet
        complete,  // on_command was called and nothing followed the request
        failed,    // on_protocol_error was called
    };

    // `delegate` is not owned and must outlive the parser.
    explicit protocol_t(delegate_t* delegate, const protocol_limits_t& limits = {});

    // Consumes the chunk, calling the delegate for every part it completes.
    // After a failure nothing more is read.
    status_t feed(const char* data, std::size_t size);

    // Starts over with an empty request (done by the constructor; the
    // endpoint serves one request per parser and never calls it).
    void reset();

    status_t status() const { return status_; }
    // The head is still being read: nothing failed and no empty line yet.
    bool head_pending() const { return status_ == status_t::need_more && phase_ == phase_t::head; }
    const protocol_limits_t& limits() const { return limits_; }
    // The connection's share the request is held in (nullptr without a
    // budget), for what its check holds below.
    const std::shared_ptr<net::message_budget_t::account_t>& budget_account() const { return lease_.account(); }

private:
    enum class phase_t : std::uint8_t { head, message, done };

    void on_header(std::string_view name, std::string_view value);
    // Counts an envelope line of `bytes` handed on; false (the request
    // failed) past the bound or the budget.
    bool hold_envelope(std::size_t bytes);
    // The lease for the announced message (and, from its end to the reply,
    // the room its check takes) and the envelope.
    bool hold(std::uint64_t message_bytes);
    void complete();
    status_t fail(qz::ErrorCode code);
    status_t fail(const std::exception& e);
    void release_message();

    delegate_t* delegate_;
    protocol_limits_t limits_;
    qd::request_head::head_reader_t head_;
    phase_t phase_ = phase_t::head;
    status_t status_ = status_t::need_more;
    Command command_ = CHECK;
    std::uint32_t content_length_ = 0;
    // "Rcpt" lines still to be handed on.
    std::uint32_t recipient_budget_ = 0;
    // Over the size limit: the announced message is counted, not kept.
    bool oversize_ = false;
    // The announced message's share of the budget, held with the parser.
    net::message_budget_t::lease_t lease_;
    std::uint64_t discarded_ = 0;
    std::uint64_t envelope_bytes_ = 0;
    std::string message_;
};

// The text between a leading "<" and a trailing ">" when it has both (so
// "<>" gives ""), else the text unchanged ("<" stays "<").
std::string strip_angle_brackets(const std::string& text);

} // namespace qd::rspamd
