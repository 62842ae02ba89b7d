// The milter client: the per-connection object of the milter front end.
//
// As the endpoint's delegate it collects the envelope (client address,
// HELO, MAIL, RCPT) into the rules engine's task and rebuilds the message
// text from the header fields and body chunks, answering every step with
// continue. At the end of the body it starts the processor with a view of
// its shared rule set and sends a progress reply every `progress_period` until the
// completion arrives; the head rule then becomes the verdict: accept (after
// the header and body changes that turn the received text into the
// processed one), discard, 541 for block and reject, 451 for tempfail, 451
// "4.3.5" "Invalid configuration" for an undecided head rule or an action
// the milter cannot express. A processing error gives 451 "4.7.0" with the
// error's kind (`reply_error_text`; the whole text goes to the log) when
// `block_unchecked` is set, and accept otherwise.
//
// Large messages: when the received and the processed texts together pass
// `inline_diff_limit`, the changes are computed on the diff worker
// (diff_worker.h) with progress replies meanwhile, and a replacement body
// leaves a window at a time from the processed text as the connection
// drains; the replies and their bytes are those of the inline diff.
//
// Cancel contract: ABORT, a new HELO or MAIL, QUIT, the endpoint's stop and
// a protocol violation stop a running processing (its completion is never
// called), a diff on the worker or a body still going out, and the progress
// replies; no late verdict reaches the MTA. ABORT
// ends the message only: the client address and the HELO name stay for the
// next message of the session.
//
// Log lines: each starts with "Milter client(", the object's address and
// "): "; the lines a peer can cause at will name the peer instead (the
// connection's, net/connection.h): the error that ends the connection goes
// through the error log a server gives (`set_error_log`, a few lines per
// burst), and so does a processing error, which names the message's
// Message-ID too.
//
// Bounds: a message whose text grows past `max_message_size` is not kept
// and not checked: it is answered at once like an unchecked message (451
// "4.7.0" "Resource limit reached" with `block_unchecked`, else accept).
// A message's recipients past `max_recipients` are each refused for now
// (the MTA keeps them for a later delivery); macros past the parser's
// bounds (protocol.h) make every later step of the connection a temporary
// failure. Each logs one line per connection.
//
// Budget (net/message_budget.h): the client's lease holds the text as it
// arrives, the envelope (macros, sender, recipients, HELO name) and, at
// the end of the body, the room its check takes (an admission check, given
// back as the text goes to the engine, which leases what it holds from the
// connection's share too); a step that would pass the budget, or the
// connection's share of it, is answered with a temporary failure. A diff
// on the worker takes the lease with it and gives it back where the job
// ends.
//
// Lifetime: always held by std::shared_ptr. The server's set owns the
// client; a pending progress wait holds it too. The processor's completion
// refers to the client by plain pointer, which is safe because the task owns
// the running processing and a stopped or destroyed processing never calls
// its completion.
#pragma once

#include "frontends/milter/ipc.h"
#include "net/message_budget.h"
#include "rules/engine.h"
#include "rules/task.h"

#include "ostk_client_ipc.pb.h"
#include "rules.pb.h"
#include "socket.pb.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace qd::milter {

class client_t final : public ipc_t::delegate_t,
                       public std::enable_shared_from_this<client_t>,
                       private boost::noncopyable {
public:
    using processor_t = rules::engine_t::processor_t;
    using on_stopped_t = std::function<void(std::shared_ptr<client_t>)>;

    // The MTA hears from the filter at least this often while a message is
    // processed, so that it does not time the filter out.
    static constexpr std::chrono::nanoseconds progress_period = std::chrono::seconds(1);
    // The largest message text kept for checking (header lines and body).
    static constexpr std::size_t max_message_size = 64u * 1024 * 1024;
    // Postfix's own default (smtpd_recipient_limit).
    static constexpr std::size_t max_recipients = 1000;

    client_t(boost::asio::io_service& io_service, std::shared_ptr<ipc_t> endpoint, processor_t processor,
             rules::shared_rule_set_t rules, const ot::ScanOptions& scan_options);
    client_t(boost::asio::io_service& io_service, std::shared_ptr<ipc_t> endpoint, processor_t processor,
             const qz::RuleSet& rules, const ot::ScanOptions& scan_options);
    ~client_t();

    // Read when the verdict of the current message is made (and by the
    // rules engine when a condition fails); may change on a live client.
    void set_block_unchecked(bool block);
    // Where the error that ends the connection is logged; without one, it
    // is logged as it comes.
    // The endpoint's lines go there too.
    void set_error_log(std::shared_ptr<net::stream::burst_log_t> log);
    // Starts the endpoint with this client as its delegate and keeps
    // `on_stopped`, which is called once, when the client stops. Every
    // message's view of the rule set carries the SMTP protocol variable.
    void start(on_stopped_t on_stopped);
    // Closes the connection without a reply and releases the endpoint.
    void stop_endpoint();

    // Tests shorten the progress period; the daemon keeps the default.
    void set_progress_period(std::chrono::nanoseconds period) { progress_period_ = period; }
    // Received and processed texts larger than this together have their
    // changes computed on the diff worker (diff_worker.h), smaller ones at
    // once; tests lower it.
    static constexpr std::size_t inline_diff_limit = 256 * 1024;
    void set_inline_diff_limit(std::size_t bytes) { inline_diff_limit_ = bytes; }

    // qd::milter::ipc_t::delegate_t
    void connect(const qz::AnySocket& peer) override;
    void helo(std::string_view name) override;
    void mail(std::string_view sender) override;
    void rcpt(std::string_view recipient) override;
    void header(std::string_view name, std::string_view value) override;
    void eoh() override;
    void body(std::string_view chunk) override;
    void eob(std::string_view chunk) override;
    void reset() override;
    void reset_envelope() override;
    void reset_connection() override;
    void quit() override;
    void stop(const boost::system::error_code& reason) override;

private:
    void start_rule_processing();
    bool handle_processing(std::uint64_t generation, const rules::processing_result_t& processed);
    bool send_verdict(const rules::processing_result_t& processed);
    void send_config_error();
    struct diff_job_t;
    // Moves the texts to the diff worker; the verdict follows in
    // handle_diff, with progress replies meanwhile.
    void start_diff();
    void handle_diff(std::uint64_t generation, const std::shared_ptr<diff_job_t>& job, const std::exception_ptr& error);
    void send_unchecked(const std::string& text);
    // Appends to the message text unless that would pass the size limit,
    // in which case the message is answered as unchecked, or the daemon's
    // message budget, in which case it is answered with a temporary
    // failure; false then.
    bool append(std::string_view a, std::string_view b = {}, std::string_view c = {}, std::string_view d = {});
    static constexpr std::size_t first_text_room = 1024;
    // The lease sized for the text, the envelope and `check_room_`; false
    // (the lease as it was) when that would pass the budget.
    bool hold(std::uint64_t text_size);
    // Answers the step with a temporary failure when the envelope is over
    // its bounds or the budget refuses it; true then.
    bool refuse_envelope();
    void log_peer_error(const std::string& text) const;
    void stop_processing();
    void clear_message();
    // The message text and the processed one, with their memory.
    void release_texts();
    void start_timer(std::chrono::steady_clock::time_point from);
    void cancel_timer();
    void handle_timer(const boost::system::error_code& error);
    void stop_client();

    template <typename... Parts>
    void log(int level, const Parts&... parts) const;
    std::string peer_prefix() const;

    boost::asio::io_service& io_service_;
    boost::asio::steady_timer timer_;
    rules::processing_task_data_t task_;
    processor_t processor_;
    std::shared_ptr<ipc_t> endpoint_;
    rules::shared_rule_set_t rules_;
    std::string raw_;
    // The message text's share of the daemon's budget (net/message_budget.h).
    net::message_budget_t::lease_t lease_{net::daemon_budget()};
    std::uint64_t recipient_bytes_ = 0;
    std::size_t recipient_count_ = 0;
    std::uint64_t check_room_ = 0;
    bool envelope_logged_ = false;
    on_stopped_t on_stopped_;
    std::shared_ptr<net::stream::burst_log_t> error_log_;
    std::chrono::nanoseconds progress_period_ = progress_period;
    // Set from the start of a processing until its verdict or its stop;
    // each processing's completion carries its own generation.
    bool awaiting_verdict_ = false;
    std::uint64_t generation_ = 0;
    // From the start of a diff on the worker until its changes and the
    // accept are written (a large body a window at a time) or the message
    // is stopped; the diff carries the processing's generation.
    bool diff_pending_ = false;
    std::size_t inline_diff_limit_ = inline_diff_limit;
};

} // namespace qd::milter
